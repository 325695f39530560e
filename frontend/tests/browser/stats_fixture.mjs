// What the browser steps share when they write plays straight into a statistics store with
// sqlite3: the store's time stamps, quoted texts, and the track rows' totals read back from
// the play sessions written.

/** A time in seconds as the store writes it (RFC 3339, UTC, whole seconds). */
export const stamp = (t) => new Date(t * 1000).toISOString().replace(/\.\d{3}Z$/, '+00:00');

/** A text as an SQL literal. */
export const sqlText = (s) => `'${String(s).replaceAll("'", "''")}'`;

/** Each track row's counts, play time and last play, from its play sessions. */
export const TOTALS_FROM_SESSIONS = `UPDATE track_stats SET
	play_count = (SELECT COUNT(*) FROM play_sessions s WHERE s.path = track_stats.path),
	skip_count = (SELECT COUNT(*) FROM play_sessions s WHERE s.path = track_stats.path AND s.was_skipped),
	complete_count = (SELECT COUNT(*) FROM play_sessions s WHERE s.path = track_stats.path AND s.was_completed),
	total_play_time = (SELECT COALESCE(SUM(played_duration), 0) FROM play_sessions s WHERE s.path = track_stats.path),
	last_played = (SELECT MAX(started_at) FROM play_sessions s WHERE s.path = track_stats.path);`;
