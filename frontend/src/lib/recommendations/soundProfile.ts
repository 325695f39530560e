// The listener's portrait: persona, sound DNA with its key wheel, milestones, top lists
// and the 90-day timeline, with the words and duration texts they are shown in.
import { errorText, invoke } from '../shared/ipc';
import { hasVisibleText, shownTag } from '../shared/track';
import { get } from 'svelte/store';
import { grouped, countText, dateLocale, lang, markText, numberLocale, translate, translateBackend, translateBackendIn, translateIn, type LangId } from '../shared/i18n';

export const PERSONAS: Readonly<Record<string, { name: string; description: string }>> = {
	EarlyBird: { name: markText('Frühaufsteher'), description: markText('Du hörst am liebsten morgens Musik') },
	WorkdayListener: { name: markText('Alltags-Hörer'), description: markText('Musik begleitet deinen Arbeitstag') },
	NightOwl: { name: markText('Nachteule'), description: markText('Abends und nachts läuft bei dir die Musik') },
	AllDayListener: { name: markText('Dauerhörer'), description: markText('Bei dir läuft den ganzen Tag Musik') },
	WeekendWarrior: { name: markText('Wochenend-Warrior'), description: markText('Am Wochenende hörst du am meisten') },
	Unknown: { name: markText('Noch unbekannt'), description: markText('Hör mehr Musik, damit ich dich kennenlernen kann') }
};
export const persona = (value: unknown) => PERSONAS[String(value)] ?? { name: markText('Unbekannt'), description: '' };

export const WEEKDAY_NAMES = ['Montag', 'Dienstag', 'Mittwoch', 'Donnerstag', 'Freitag', 'Samstag', 'Sonntag'].map(markText);
export const KEY_NAMES = ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B'];

const scale = (v: number, steps: [number, string][], last: string) => steps.find(([below]) => v < below)?.[1] ?? last;
export const tempoWord = (bpm: number) => scale(bpm, [[80, 'langsam'], [100, 'mittel-ruhig'], [120, 'mittel@@tempo'], [140, 'flott']], 'schnell');
export const energyWord = (e: number) => scale(e, [[0.08, 'sehr ruhig'], [0.15, 'ruhig'], [0.22, 'ausgewogen'], [0.3, 'energetisch']], 'sehr energetisch');
export const timbreWord = (hz: number) => scale(hz, [[1200, 'warm / dunkel'], [1800, 'mittel@@klang'], [2500, 'hell']], 'sehr hell / hoch');

export { countText };

/**
 * Total listening: "{n} Min" under an hour, one decimal under ten hours, else whole hours;
 * the number written the language's way ("2,5 Std", "2.5 h").
 */
export function hoursText(hours: number, language: LangId = get(lang)): string {
	// Rounded before the unit is chosen: 0.995 hours are an hour, not "60 Min".
	const minutes = Math.round(hours * 60);
	if (minutes < 60) return translateIn(language, '{n} Min', { n: minutes });
	hours = Math.max(1, hours);
	const digits = hours < 10 ? 1 : 0;
	return translateIn(language, '{n} Std', { n: hours.toLocaleString(numberLocale(language), { minimumFractionDigits: digits, maximumFractionDigits: digits }) });
}

export function minutesText(minutes: number, language: LangId = get(lang)): string {
	if (minutes < 1) return '—';
	// Rounded as a whole before it is split: 119.7 minutes are 2h 0m, not 1h 60m.
	const whole = Math.round(minutes);
	if (whole < 60) return translateIn(language, '{n} Min', { n: whole });
	return `${Math.floor(whole / 60)}h ${whole % 60}m`;
}

/** A day's play count: "1 Play", "1.234 Plays". */
export const playsText = (n: number, language: LangId = get(lang)) =>
	translateIn(language, '{count} Play | {count} Plays', { n, count: countText(n, language) });

const whole = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/**
 * The sound DNA's hint: how many tracks it rests on and how many are still to analyse. A
 * large library's counts are grouped as the milestones beside them are: "Aus 12.345
 * analysierten Tracks · 187.654 noch ohne Analyse".
 */
export function dnaHint(dna: Record<string, unknown>, language: LangId = get(lang)): string {
	const n = whole(dna.sample_count);
	const hint = translateIn(language, 'Aus {count} analysierten Track | Aus {count} analysierten Tracks', { n, count: countText(n, language) });
	const left = whole(dna.unanalyzed_count);
	return left > 0 ? `${hint} · ${translateIn(language, '{count} noch ohne Analyse', { count: countText(left, language) })}` : hint;
}

/** How long a favourite was not played: "nach 1 Tag", "nach 1.096 Tagen". */
export const gapText = (days: number, language: LangId = get(lang)) =>
	translateIn(language, 'nach {count} Tag | nach {count} Tagen', { n: days, count: countText(whole(days), language) });

/** A returning favourite's name: the artist and " · " when it has one, then the title or a dash. */
export function favouriteName(f: { title: string | null; artist: string | null }): string {
	const title = shownTag(f.title, '—');
	return hasVisibleText(f.artist) ? `${f.artist.trim()} · ${title}` : title;
}

/** The trending artist's plays of this week and the one before. */
export const trendText = (lastWeek: number, weekBefore: number, language: LangId = get(lang)) =>
	translateIn(language, '{a}× diese Woche, {b}× in der Vorwoche', { a: countText(whole(lastWeek), language), b: countText(whole(weekBefore), language) });

// Rounded before the unit is chosen: 59.7 seconds are a minute, not "60 s".
export const secondsText = (s: number, language: LangId = get(lang)) =>
	Math.round(s) < 60 ? `${Math.round(s)} s` : minutesText(Math.max(1, s / 60), language);
export const hourText = (h: number) => `${String(h).padStart(2, '0')}:00`;
/** A timeline day ("YYYY-MM-DD") as day and month in the language's form: "09.12.", "09/12". */
export const dayText = (date: string, language: LangId) => {
	const [y, m, d] = date.split('-').map(Number);
	if (!Number.isFinite(y) || !Number.isFinite(m) || !Number.isFinite(d)) return date;
	// The calendar day as written, whatever the machine's time zone.
	return new Date(Date.UTC(y, m - 1, d)).toLocaleDateString(dateLocale(language), { day: '2-digit', month: '2-digit', timeZone: 'UTC' });
};

/**
 * Whether the prediction statistics rest on plays. Before the first one every hour and
 * weekday counts 0, and the peaks (hour 0, Monday) are picked from nothing; only a stated 0
 * says so.
 */
export const habitsLearned = (stats: Record<string, unknown> | null | undefined) => !!stats && stats.patterns_learned !== 0;

export interface ListeningHabits {
	time: string;
	/** The translated weekday name, empty for an unknown index. */
	day: string;
	session: string;
}

/** The habits row: peak hour, peak weekday and the mean session; none without plays. */
export function listeningHabits(stats: Record<string, unknown> | null | undefined): ListeningHabits | null {
	if (!stats || !habitsLearned(stats)) return null;
	const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
	const day = WEEKDAY_NAMES[n(stats.peak_weekday) ?? -1];
	return {
		time: hourText(n(stats.peak_hour) ?? 0),
		day: day ? translate(day) : '',
		session: translate('{n} Min', { n: grouped(Math.round(n(stats.avg_session_length) ?? 0)) })
	};
}

export interface WheelSegment {
	path: string;
	dominant: boolean;
	label: { x: number; y: number; text: string };
}

const point = (r: number, deg: number) => {
	const a = (deg * Math.PI) / 180;
	return `${(70 + r * Math.cos(a)).toFixed(2)} ${(70 + r * Math.sin(a)).toFixed(2)}`;
};

/** Twelve annulus segments, C at the top and clockwise, each as long as its share of the largest. */
export function keyWheel(chroma: readonly number[], dominant: number | null): WheelSegment[] {
	const largest = Math.max(0, ...chroma.slice(0, 12).map((v) => (Number.isFinite(v) ? v : 0)));
	return KEY_NAMES.map((text, i) => {
		const outer = largest > 0 ? 20 + (35 * (chroma[i] ?? 0)) / largest : 20;
		const a0 = i * 30 - 90;
		const a1 = a0 + 30;
		const path = `M ${point(20, a0)} L ${point(outer, a0)} A ${outer.toFixed(2)} ${outer.toFixed(2)} 0 0 1 ${point(outer, a1)} L ${point(20, a1)} A 20 20 0 0 0 ${point(20, a0)} Z`;
		const mid = ((a0 + 15) * Math.PI) / 180;
		return { path, dominant: i === dominant, label: { x: 70 + 65 * Math.cos(mid), y: 70 + 65 * Math.sin(mid), text } };
	});
}

/**
 * The key wheel's spoken name (a translation key and its values): a reader hears the drawing
 * as one image, so the dominant key, written only in its centre, goes into its name.
 */
export function keyWheelName(name: unknown): [string, Record<string, string>?] {
	return typeof name === 'string' && name.trim() !== '' ? ['Tonarten-Verteilung, dominante Tonart: {key}', { key: name.trim() }] : ['Tonarten-Verteilung'];
}

/**
 * The timeline's one Tab stop among `count` days: the day last focused, else the picked one,
 * else the latest. Ninety Tab stops would stand between the user and everything below.
 */
export function dayTabStop(count: number, picked: number, focused: number | null): number {
	if (focused !== null && focused >= 0 && focused < count) return focused;
	return picked >= 0 && picked < count ? picked : count - 1;
}

/** Bar heights in percent of the busiest day (at least 1), never under 2 %. */
export function timelineHeights(minutes: readonly number[]): number[] {
	const largest = Math.max(1, ...minutes);
	return minutes.map((m) => Math.max(2, Math.round((m / largest) * 100)));
}

export interface SoundProfile {
	dna: Record<string, unknown> | null;
	milestones: Record<string, unknown> | null;
	timeline: { days?: { date: string; minutes: number; play_count: number }[]; biggest_day?: { date: string; minutes: number; play_count: number } | null; returning_favorites?: { title: string | null; artist: string | null; last_gap_days: number }[] } | null;
	trending: { artist: string; plays_last_week: number; plays_week_before: number } | null;
	topArtists: { artist: string; total_plays: number }[];
	topAlbums: { album: string; artist: string | null; total_plays: number }[];
	/**
	 * The error text of each read that failed. A failed read leaves its part as empty as no
	 * data would, so the view asks here before it tells the user there is nothing yet.
	 */
	failed: Partial<Record<'dna' | 'milestones' | 'timeline' | 'trending' | 'topArtists' | 'topAlbums', string>>;
}

/** The line a part shows whose read failed, with the back end's reason in the language shown. */
export const failureNote = (failure: string, language: LangId = get(lang)) =>
	translateIn(language, 'Laden fehlgeschlagen: {error}', { error: translateBackendIn(language, failure) });

/** The line of an empty top list: its failure, or that there is nothing to list yet. */
export const emptyListNote = (failure: string | undefined, language: LangId = get(lang)) =>
	failure === undefined ? translateIn(language, 'Noch nicht genug Daten') : failureNote(failure, language);

/** All six reads at once; each failure empties only its own section and is noted in `failed`. */
export async function loadSoundProfile(): Promise<SoundProfile> {
	const failed: SoundProfile['failed'] = {};
	const read = <T>(part: keyof SoundProfile['failed'], p: Promise<unknown>, keep: (v: unknown) => T, none: T): Promise<T> =>
		p.then(keep, (e) => {
			failed[part] = errorText(e);
			return none;
		});
	const orNone = (v: unknown) => (v && typeof v === 'object' ? v : null);
	const orEmpty = (v: unknown) => (Array.isArray(v) ? v : []);
	const [dna, milestones, timeline, trending, topArtists, topAlbums] = await Promise.all([
		read('dna', invoke('profile_get_sound_dna'), orNone, null),
		read('milestones', invoke('profile_get_milestones'), orNone, null),
		read('timeline', invoke('profile_get_timeline', { days: 90 }), orNone, null),
		read('trending', invoke('profile_get_trending_artist'), orNone, null),
		read('topArtists', invoke('get_top_artists', { limit: 8 }), orEmpty, []),
		read('topAlbums', invoke('get_top_albums', { limit: 5 }), orEmpty, [])
	]);
	return {
		dna: dna as SoundProfile['dna'],
		milestones: milestones as SoundProfile['milestones'],
		timeline: timeline as SoundProfile['timeline'],
		trending: trending as SoundProfile['trending'],
		topArtists: topArtists as SoundProfile['topArtists'],
		topAlbums: topAlbums as SoundProfile['topAlbums'],
		failed
	};
}
