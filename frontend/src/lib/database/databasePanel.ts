// The database panel's model: the rows of the chosen view and what the panel does with
// them (playing, relocating, queueing), the maintenance tools of stats.db, and the
// preparation of the file-name fixes. The component only renders this state.
import { derived, get, writable } from 'svelte/store';
import { afterStatsChange, broadcastRating, bumpStatsEpoch, errorText, invoke, restartProgram } from '../shared/ipc';
import { grouped, translate, translateBackend, type TranslateFn } from '../shared/i18n';
import { confirm } from '../shared/confirm';
import { toast } from '../shared/toast';
import { openFile, pickFolder, saveFile } from '../shared/pickers';
import { ensureFolderAccess } from '../shared/storageAccess';
import { isMobile } from '../shared/platform';
import { baseName } from '../shared/listHelpers';
import { newestOnly } from '../shared/newest';
import { notRelinkedText, relinkMoved, type RelinkPair } from '../settings/movedFiles';
import { playlistStore as defaultPlaylist, type PlaylistStore } from '../playlist/playlistStore';
import { tellStoredRatings } from '../library/library';
import { transport as defaultTransport } from '../player/transport';
import { followUndoneChange, showFileTags, type MetadataChange } from '../player/metadataEdit';
import { pathKey, type Track, type TrackMetadata } from '../shared/track';
import {
	ALL_ROWS_LIMIT,
	analysisMap,
	backupName,
	FEATURED_LIMIT,
	isTriageView,
	normaliseRows,
	RELOAD_DELAY_MS,
	ratingsCsvName,
	rowName,
	rowTrack,
	shownRows,
	ZERO_TRIAGE,
	type DbRow,
	type FeaturedArtist,
	type NameAnalysis,
	type SortDir,
	type SortKey,
	type TriageCounts,
	type ViewMode
} from './databaseBrowser';
import { buildRenameChanges, buildTagChanges, type RenameChange, type TagChange } from './fileNameFixes';

export interface Candidate extends RelinkPair {
	method: string;
}

export type RecentChange = MetadataChange;

export interface TagSuggestion {
	tag: string;
	confidence: number;
	reason?: string | null;
}
export interface TrackSuggestions {
	path: string;
	artist?: string | null;
	title?: string | null;
	suggestions: TagSuggestion[];
}

export type BusyFlag = 'file' | 'fingerprint' | 'merge' | 'featured' | 'export' | 'tags';

export interface DatabaseState {
	view: ViewMode;
	rows: DbRow[];
	count: number;
	loadMs: number;
	/** The view answered at least once (the empty-database text waits for it). */
	loaded: boolean;
	filter: string;
	sortKey: SortKey | null;
	sortDir: SortDir;
	analysis: Map<string, NameAnalysis>;
	triage: TriageCounts;
	featured: FeaturedArtist[];
	chosenFeatured: string | null;
	featuredPaths: Set<string> | null;
	selection: string[];
	ok: string | null;
	error: string | null;
	banner: string | null;
	candidate: Candidate | null;
	newestChange: RecentChange | null;
	busy: Record<BusyFlag, boolean>;
	exportStars: number;
	exportByRating: boolean;
	exportOpen: boolean;
	missing: string[];
	missingCount: number;
	tagsOpen: boolean;
	suggestions: TrackSuggestions[];
	/** Why the last load of the suggestions failed (a back-end text), or null. */
	suggestionsError: string | null;
	chosenTags: Set<string>;
}

/** Tag suggestions from this confidence on start chosen. */
export const PRESELECT_CONFIDENCE = 0.7;
export const RESTART_DELAY_MS = 800;
export const STAR_CHOICES = [0, 5, 4, 3, 2, 1] as const;
const DB_FILTER = (extensions: string[]) => [{ name: 'SQLite Datenbank', extensions }];
const CSV_FILTER = [{ name: 'CSV', extensions: ['csv'] }];

export const chipKey = (path: string, tag: string) => `${path}\u0000${tag}`;

/** Every (path, tag) pair from the preselection confidence on. */
export function preselect(list: readonly TrackSuggestions[]): Set<string> {
	const out = new Set<string>();
	for (const t of list) for (const s of t.suggestions) if (s.confidence >= PRESELECT_CONFIDENCE) out.add(chipKey(t.path, s.tag));
	return out;
}

/** Per track in order its chosen tags in suggestion order; tracks without one left out. */
export function chosenItems(list: readonly TrackSuggestions[], chosen: ReadonlySet<string>): { path: string; tags: string[] }[] {
	return list
		.map((t) => ({ path: t.path, tags: t.suggestions.filter((s) => chosen.has(chipKey(t.path, s.tag))).map((s) => s.tag) }))
		.filter((i) => i.tags.length > 0);
}

export interface RatedExportResult {
	total?: number;
	newly_copied?: number;
	pre_existing?: number;
	relinked?: number;
	missing?: string[] | null;
	missing_count?: number;
	suggested?: number;
}

/** The OK note of a rated export, each inserted part translated on its own. */
/** The table's counter: rows shown of rows found, and how long the read took; the rows found pick the noun's form. */
export const hitsText = (shown: number, total: number, ms: number, t: TranslateFn): string =>
	t('{a} / {b} Treffer · {ms}ms', { a: grouped(shown), b: grouped(total), ms, n: total });

export function ratedExportNote(r: RatedExportResult): string {
	const n = (v: number | undefined) => Number(v) || 0;
	let s = translate('✓ Export: {copied} neu kopiert, {total} gesamt', { copied: grouped(n(r.newly_copied)), total: grouped(n(r.total)) });
	if (n(r.pre_existing) > 0) s += ` (${translate('{n} waren schon im Ordner', { n: grouped(n(r.pre_existing)) })})`;
	if (n(r.relinked) > 0) s += ` · ${translate('{n} verschobene wiedergefunden', { n: grouped(n(r.relinked)) })}`;
	if (n(r.missing_count) > 0) s += ` · ${translate('{n} nicht auffindbar', { n: grouped(n(r.missing_count)) })}`;
	if (n(r.suggested) > 0) s += ` (${translate('{n} davon mit Vorschlag — „Verschobene Dateien“', { n: grouped(n(r.suggested)) })})`;
	return s + '.';
}

export function csvImportNote(r: { imported?: number; skipped?: number; errors?: string[] | null }): string {
	let s = translate('✓ CSV-Import: {imported} übernommen, {skipped} übersprungen', { imported: grouped(Number(r.imported) || 0), skipped: grouped(Number(r.skipped) || 0) });
	const errors = Array.isArray(r.errors) ? r.errors.length : 0;
	if (errors > 0) s += ', ' + translate('{n} Fehler', { n: grouped(errors) });
	return s + '.';
}

const backendError = (e: unknown) => translateBackend(errorText(e));

export interface DatabaseDeps {
	playlist?: PlaylistStore;
	playAt?: (index: number) => Promise<void>;
	now?: () => Date;
	restartDelayMs?: number;
}

export type DatabaseModel = ReturnType<typeof createDatabasePanel>;

export function initialDatabaseState(): DatabaseState {
	return {
		view: 'all',
		rows: [],
		count: 0,
		loadMs: 0,
		loaded: false,
		filter: '',
		sortKey: null,
		sortDir: 'asc',
		analysis: new Map(),
		triage: { ...ZERO_TRIAGE },
		featured: [],
		chosenFeatured: null,
		featuredPaths: null,
		selection: [],
		ok: null,
		error: null,
		banner: null,
		candidate: null,
		newestChange: null,
		busy: { file: false, fingerprint: false, merge: false, featured: false, export: false, tags: false },
		exportStars: 0,
		exportByRating: true,
		exportOpen: false,
		missing: [],
		missingCount: 0,
		tagsOpen: false,
		suggestions: [],
		suggestionsError: null,
		chosenTags: new Set()
	};
}

export function createDatabasePanel(deps: DatabaseDeps = {}) {
	const playlist = deps.playlist ?? defaultPlaylist;
	const playAt = deps.playAt ?? ((i: number) => defaultTransport.playAt(i));
	const now = deps.now ?? (() => new Date());
	const restartDelay = deps.restartDelayMs ?? RESTART_DELAY_MS;

	const state = writable<DatabaseState>(initialDatabaseState());
	const s = () => get(state);
	const patch = (p: Partial<DatabaseState>) => state.update((x) => ({ ...x, ...p }));
	const setBusy = (flag: BusyFlag, on: boolean) => state.update((x) => ({ ...x, busy: { ...x.busy, [flag]: on } }));
	// The rows as the table shows them, filtered and sorted again only as the rows, the
	// filter, the featured artist or the order change: over a long history that takes a good
	// part of a second, which each ticked row, tapped tag chip or note waited for.
	let shownOf: unknown[] = [];
	const shown = derived<typeof state, DbRow[]>(
		state,
		(x, set) => {
			const inputs = [x.rows, x.filter, x.featuredPaths, x.sortKey, x.sortDir];
			if (inputs.every((v, i) => Object.is(v, shownOf[i]))) return;
			shownOf = inputs;
			set(shownRows(x.rows, x.filter, x.featuredPaths, x.sortKey, x.sortDir));
		},
		[]
	);

	let destroyed = false;
	let loadToken = 0;
	let unsubscribe: (() => void) | null = null;

	// ------------------------------------------------------------ loading

	/** The newest load wins: an older answer that arrives later is dropped. */
	async function load(): Promise<void> {
		const token = ++loadToken;
		const view = s().view;
		const started = performance.now();
		patch({ error: null });
		const current = () => !destroyed && token === loadToken;
		try {
			const rows = normaliseRows(await invoke('get_db_browser_rows', { limit: ALL_ROWS_LIMIT, viewMode: view }));
			if (!current()) return;
			// A row purged or merged away since (here, in another view or window) can stay
			// ticked no more: the selection's count and its fixes would cover rows not shown.
			const present = new Set(rows.map((r) => r.path));
			const selection = s().selection.filter((p) => present.has(p));
			patch({
				rows,
				count: rows.length,
				loaded: true,
				loadMs: Math.round(performance.now() - started),
				...(selection.length === s().selection.length ? {} : { selection })
			});
			if (isTriageView(view)) {
				const paths = rows.map((r) => r.path);
				try {
					const answer = await invoke('analyze_filenames', { paths });
					if (current()) patch({ analysis: analysisMap(paths, answer) });
				} catch (e) {
					console.error('analyze_filenames failed:', e);
				}
			} else patch({ analysis: new Map() });
		} catch (e) {
			if (!current()) return;
			console.error('Failed to load db rows:', e);
			patch({ error: errorText(e), rows: [], count: 0, loaded: false, loadMs: Math.round(performance.now() - started) });
		}
	}

	// Reloads follow each other closely (a purge elsewhere, then a tag saved here): an earlier
	// one's counts, change or artists answering last stood over what the store holds now.
	const triageReads = newestOnly();
	const changeReads = newestOnly();
	const featuredReads = newestOnly();

	async function loadTriage(): Promise<void> {
		const current = triageReads.begin();
		try {
			const t = await invoke<Partial<TriageCounts>>('get_metadata_triage_counts');
			if (!destroyed && current() && t) patch({ triage: { ...ZERO_TRIAGE, ...t } });
		} catch (e) {
			console.error('get_metadata_triage_counts failed:', e);
		}
	}

	async function loadFeatured(): Promise<void> {
		const current = featuredReads.begin();
		try {
			const list = await invoke<FeaturedArtist[]>('get_top_featured_artists', { limit: FEATURED_LIMIT });
			if (!destroyed && current()) patch({ featured: Array.isArray(list) ? list : [] });
		} catch (e) {
			console.error('get_top_featured_artists failed:', e);
		}
	}

	/** Shows the newest change that can be undone; answers it, as read by this call. */
	async function loadNewestChange(): Promise<RecentChange | null> {
		const current = changeReads.begin();
		let change: RecentChange | null = null;
		try {
			const list = await invoke<(RecentChange & { undone?: boolean })[]>('get_recent_metadata_changes', { limit: 1 });
			const first = Array.isArray(list) ? list[0] : undefined;
			change = first && !first.undone ? first : null;
		} catch {
			// none to offer
		}
		if (!destroyed && current()) patch({ newestChange: change });
		return change;
	}

	/** The chips, and the chosen guest's tracks as the index holds them now. */
	const reloadFeatured = () => {
		const chosen = s().chosenFeatured;
		return Promise.all([loadFeatured(), chosen === null ? undefined : filterByFeatured(chosen)]).then(() => {});
	};
	/** After an edit (a merge and a relink too, which take rows away or give them other
	 * names): rows, triage counts, the newest change and the featured artists, whose rows
	 * a rename, a relink or a purge moves or takes away as well. */
	const reloadAll = () => Promise.all([load(), loadTriage(), loadNewestChange(), reloadFeatured()]).then(() => {});
	/** After the tag dialog saved: the rows, and the playlist and player where they hold the file. */
	const saved = (path: string) =>
		Promise.all([reloadAll(), showFileTags(path, 'save', playlist)]).then(() => {});

	function start(): void {
		void load();
		void loadTriage();
		void loadNewestChange();
		void loadFeatured();
		// A purge elsewhere takes rows, their counts beside the views and their logged changes
		// with it: the undo button must not offer a change that is gone.
		unsubscribe = afterStatsChange(() => void reloadAll(), RELOAD_DELAY_MS);
	}

	function destroy(): void {
		destroyed = true;
		unsubscribe?.();
	}

	function setView(view: ViewMode): void {
		if (s().view === view) return;
		// The time column shows the rating time in the rated view and the last play elsewhere:
		// a sort by the time the new view does not show would order the rows by a column that
		// is not there, with no header marked.
		const hidden: SortKey = view === 'rated' ? 'last_played' : 'rating_updated_at';
		const sortKey = s().sortKey === hidden ? null : s().sortKey;
		patch({ view, selection: [], sortKey });
		void load();
	}

	function sortBy(key: SortKey): void {
		const x = s();
		patch(x.sortKey === key ? { sortDir: x.sortDir === 'asc' ? 'desc' : 'asc' } : { sortKey: key, sortDir: 'asc' });
	}

	// The newest chip clicked wins: over a long history one artist's tracks take a while to
	// find, and an earlier chip's answer arriving after a later one's filtered by that artist.
	let featuredToken = 0;
	async function chooseFeatured(name: string): Promise<void> {
		if (s().chosenFeatured === name) {
			++featuredToken;
			return void patch({ chosenFeatured: null, featuredPaths: null });
		}
		await filterByFeatured(name);
	}
	async function filterByFeatured(name: string): Promise<void> {
		const mine = ++featuredToken;
		try {
			const paths = await invoke<string[]>('get_tracks_featuring', { name });
			if (mine !== featuredToken || destroyed) return;
			patch({ chosenFeatured: name, featuredPaths: new Set(Array.isArray(paths) ? paths : []) });
		} catch (e) {
			if (mine !== featuredToken || destroyed) return;
			patch({ error: translate('feat.-Suche fehlgeschlagen: {e}', { e: backendError(e) }) });
		}
	}

	// ------------------------------------------------------------ selection

	function toggleSelected(path: string): void {
		const sel = s().selection;
		patch({ selection: sel.includes(path) ? sel.filter((p) => p !== path) : [...sel, path] });
	}

	/** Ticks every shown row, or clears the selection when all of them are ticked. */
	function toggleAllShown(shown: readonly DbRow[]): void {
		const sel = new Set(s().selection);
		const all = shown.length > 0 && shown.every((r) => sel.has(r.path));
		if (all) return void patch({ selection: [] });
		const next = [...s().selection];
		for (const r of shown) if (!sel.has(r.path)) next.push(r.path);
		patch({ selection: next });
	}

	// ------------------------------------------------------------ playing

	async function addAndPlay(track: Track, name: string): Promise<void> {
		playlist.addTrack(track);
		const key = pathKey(track.path);
		const tracks = playlist.getState().tracks;
		let index = -1;
		for (let i = tracks.length - 1; i >= 0; i--)
			if (pathKey(tracks[i].path) === key) {
				index = i;
				break;
			}
		if (index < 0) return void patch({ banner: translate('„{name}" konnte nicht in die Playlist eingefügt werden.', { name }) });
		try {
			await playAt(index);
		} catch (e) {
			patch({ banner: translate('„{name}" ließ sich nicht abspielen: {e}.', { name, e: backendError(e) }) });
		}
	}

	/** Plays a row; a file that moved is looked for, and a sure match is followed at once (once). */
	async function playRow(row: Pick<DbRow, 'path' | 'artist' | 'title'>, followed = false): Promise<void> {
		patch({ banner: null, candidate: null });
		const name = rowName(row);
		let track: TrackMetadata;
		try {
			track = await invoke<TrackMetadata>('get_metadata', { path: row.path });
		} catch (e) {
			let found: Candidate | null = null;
			if (!followed) {
				try {
					const m = await invoke<Candidate | null>('locate_moved_track', { path: row.path });
					if (m && typeof m.new_path === 'string' && m.new_path !== '') found = m;
				} catch {
					// no candidate
				}
			}
			// A match by the sound is as sure as one by the hash, whatever the file is called
			// now; the back end moves only the latter at once, so this one is moved here.
			let sure = false;
			if (found?.method === 'hash') {
				// The back end moved the row's statistics to the new path already.
				playlist.renamePath(row.path, found.new_path);
				bumpStatsEpoch();
				sure = true;
			} else if (found?.method === 'fingerprint') {
				try {
					sure = (await relinkMoved([{ old_path: found.old_path, new_path: found.new_path }], playlist)) > 0;
				} catch {
					// offered for the accept below instead
				}
			}
			if (found && sure) {
				patch({
					ok: translate('✓ „{name}" wurde verschoben — gefunden unter {path}; Bewertung übernommen.', { name, path: found.new_path })
				});
				void reloadAll();
				return playRow({ ...row, path: found.new_path }, true);
			}
			if (found) {
				patch({
					candidate: found,
					banner: translate('„{name}" liegt nicht mehr am gespeicherten Ort. Vermutlich ist es diese Datei (gleicher Name und Länge): {path}', {
						name,
						path: found.new_path
					})
				});
				return;
			}
			patch({
				banner: translate(
					'„{name}" lässt sich nicht laden: {e}. Die Datei wurde verschoben oder umbenannt und ist in keinem Bibliotheksordner zu finden (oder gelöscht). Liegt sie woanders: den Ordner unter Einstellungen → Bibliothek hinzufügen, dann wird sie automatisch zugeordnet.',
					{ name, e: backendError(e) }
				)
			});
			return;
		}
		await addAndPlay({ ...(track as Track), path: track?.path || row.path }, name);
	}

	async function acceptCandidate(): Promise<void> {
		const c = s().candidate;
		if (!c) return;
		const row = s().rows.find((r) => r.path === c.old_path);
		patch({ banner: null, candidate: null });
		let moved: number;
		try {
			moved = await relinkMoved([{ old_path: c.old_path, new_path: c.new_path }], playlist);
		} catch (e) {
			return void patch({ banner: translate('Übernehmen fehlgeschlagen: {e}', { e: backendError(e) }) });
		}
		// A pair the back end could not move fails no call; its count says so.
		if (moved === 0) return void patch({ banner: notRelinkedText(1) });
		void reloadAll();
		await playRow({ path: c.new_path, artist: row?.artist ?? null, title: row?.title ?? null }, true);
	}

	const dismissBanner = () => patch({ banner: null, candidate: null });

	function queueShown(shown: readonly DbRow[]): void {
		if (shown.length === 0) return;
		const before = playlist.getState().tracks.length;
		playlist.addTracks(shown.map(rowTrack));
		const added = playlist.getState().tracks.length - before;
		patch({ ok: null });
		if (added < shown.length) {
			console.warn(`[database] ${shown.length - added} of ${shown.length} rows were already in the playlist`);
			toast.success(translate('✓ {added} neue Tracks an Queue angehängt (von {total} gefilterte).', { added: grouped(added), total: grouped(shown.length), n: grouped(added) }));
		} else toast.success(translate('✓ {n} Track an die Queue angehängt. | ✓ {n} Tracks an die Queue angehängt.', { n: grouped(added) }));
	}

	async function playShown(shown: readonly DbRow[]): Promise<void> {
		if (shown.length === 0) return;
		const yes = await confirm(
			translate('Playlist durch {n} gefilterten Track ERSETZEN und abspielen?\n\nDie aktuelle Playlist wird verworfen. | Playlist durch {n} gefilterte Tracks ERSETZEN und abspielen?\n\nDie aktuelle Playlist wird verworfen.', { n: grouped(shown.length) }),
			{ title: 'Playlist ersetzen', confirmLabel: 'Ersetzen' }
		);
		if (!yes) return;
		playlist.clear();
		playlist.addTracks(shown.map(rowTrack));
		const n = playlist.getState().tracks.length;
		if (n < shown.length) console.warn(`[database] ${shown.length - n} of ${shown.length} rows did not reach the playlist`);
		toast.success(translate('✓ Playlist ersetzt: {n} Track geladen. | ✓ Playlist ersetzt: {n} Tracks geladen.', { n: grouped(n) }));
		if (n === 0) return;
		try {
			await playAt(0);
		} catch (e) {
			patch({ banner: translate('Wiedergabe fehlgeschlagen: {e}', { e: backendError(e) }) });
		}
	}

	/** The track for the tag editor, or null (logged). */
	async function trackForEditor(path: string): Promise<TrackMetadata | null> {
		try {
			return await invoke<TrackMetadata>('get_metadata', { path });
		} catch (e) {
			console.error('Editor öffnen fehlgeschlagen:', e);
			return null;
		}
	}

	// ------------------------------------------------------------ tools

	/** Runs an action under its busy flag; nothing happens while the flag is set. */
	async function guarded(flag: BusyFlag, act: () => Promise<void>): Promise<void> {
		if (s().busy[flag]) return;
		setBusy(flag, true);
		try {
			await act();
		} finally {
			setBusy(flag, false);
		}
	}

	async function backup(): Promise<void> {
		if (s().busy.file) return;
		const path = await saveFile({ title: 'DB-Backup speichern', defaultName: backupName(now()), filters: DB_FILTER(['db']) });
		if (!path) return;
		await guarded('file', async () => {
			patch({ ok: null, error: null });
			try {
				await invoke('export_database', { targetPath: path });
				patch({ ok: translate('✓ Backup gespeichert: {path}', { path }) });
			} catch (e) {
				patch({ error: translate('Export fehlgeschlagen: {e}', { e: backendError(e) }) });
			}
		});
	}

	/** Restore and new database: on success the flag stays set until the program restarts. */
	async function replaceDatabase(command: string, args: Record<string, unknown>, okText: string, failText: string): Promise<void> {
		setBusy('file', true);
		patch({ ok: null, error: null });
		try {
			await invoke(command, args);
		} catch (e) {
			patch({ error: translate(failText, { e: backendError(e) }) });
			setBusy('file', false);
			return;
		}
		patch({ ok: translate(okText) });
		setTimeout(restartProgram, restartDelay);
	}

	async function restore(): Promise<void> {
		if (s().busy.file) return;
		const path = await openFile({ title: 'DB-Backup importieren', filters: DB_FILTER(['db', 'sqlite', 'sqlite3']), system: true });
		if (!path) return;
		const yes = await confirm(
			translate(
				'Aktuelle Stats-DB durch das gewählte Backup ersetzen?\n\nDie bisherige DB bleibt als „stats.db.replaced-<Datum>" im Datenordner erhalten.\n\nDie App startet danach automatisch neu, damit die neue DB geladen wird.'
			),
			{ title: 'DB ersetzen', confirmLabel: 'Ersetzen' }
		);
		if (!yes || s().busy.file) return;
		await replaceDatabase('import_database', { sourcePath: path }, '✓ DB importiert — App startet neu…', 'Import fehlgeschlagen: {e}');
	}

	async function newDatabase(): Promise<void> {
		if (s().busy.file) return;
		const path = await saveFile({ title: 'Neue Stats-DB anlegen', defaultName: 'stats.db', filters: DB_FILTER(['db']) });
		if (!path) return;
		const yes = await confirm(
			translate(
				'Eine NEUE leere Stats-DB im gewählten Ordner anlegen?\n\nDie App startet neu — alle bisherigen Statistiken stehen ab dem Neustart NICHT mehr zur Verfügung (die alte DB bleibt aber an ihrem Ort, also später wiederherstellbar via „⬆ Import"). Die neue DB wird NICHT mit alten Daten gefüllt.'
			),
			{ title: 'Neue Stats-DB', confirmLabel: 'Anlegen' }
		);
		if (!yes || s().busy.file) return;
		await replaceDatabase('create_new_database', { targetPath: path }, '✓ Neue DB angelegt — App startet neu…', 'Neue DB fehlgeschlagen: {e}');
	}

	async function rebuildFingerprints(): Promise<void> {
		if (s().busy.fingerprint) return;
		const yes = await confirm(
			translate('Alle Audio-Fingerprints verwerfen und neu berechnen?\n\nLäuft im Hintergrund; bis dahin erkennt die App verschobene Dateien nur über den Dateinamen und den alten Hash.'),
			{ title: 'Fingerprints neu berechnen', confirmLabel: 'Neu berechnen' }
		);
		if (!yes) return;
		await guarded('fingerprint', async () => {
			try {
				await invoke('fingerprint_rebuild');
				toast.success(translate('Fingerprints werden neu berechnet.'));
			} catch (e) {
				toast.error(translateBackend(errorText(e)));
			}
		});
	}

	async function mergeDuplicates(): Promise<void> {
		if (s().busy.merge) return;
		const yes = await confirm(
			translate('Duplikat-Zeilen in stats.db mergen?\n\nFindet Tracks mit gleichem Audio-Hash unter verschiedenen Pfaden und konsolidiert deren Statistiken auf eine Zeile.'),
			{ title: 'Duplikate mergen', confirmLabel: 'Mergen' }
		);
		if (!yes) return;
		await guarded('merge', async () => {
			patch({ error: null });
			try {
				const n = await invoke<number>('merge_duplicate_tracks');
				toast.success(translate('Fertig — {n} Duplikat gemerged. | Fertig — {n} Duplikate gemerged.', { n: grouped(Number(n) || 0) }));
				// Merged rows carry summed plays: the statistics in every window read again.
				if ((Number(n) || 0) > 0) bumpStatsEpoch();
				void reloadAll();
			} catch (e) {
				patch({ error: translate('Merge fehlgeschlagen: {e}', { e: backendError(e) }) });
			}
		});
	}

	const rebuildFeatured = () =>
		guarded('featured', async () => {
			try {
				const n = await invoke<number>('rebuild_featured_artists');
				// The chosen guest's tracks are those of the new index now: a filter kept from the
				// old one hid tracks the rebuild found and showed ones it no longer credits.
				await reloadFeatured();
				patch({ ok: translate('✓ feat.-Index aufgebaut — {n} Eintrag. | ✓ feat.-Index aufgebaut — {n} Einträge.', { n: grouped(Number(n) || 0) }) });
			} catch (e) {
				patch({ error: translate('feat.-Index fehlgeschlagen: {e}', { e: backendError(e) }) });
			}
		});

	async function exportRated(): Promise<void> {
		if (s().busy.export) return;
		const folder = await pickFolder('Zielordner für bewertete Tracks');
		if (!folder) return;
		if (isMobile() && !(await ensureFolderAccess(folder, 'Mavelin darf in diesen Ordner nur schreiben, wenn du ihn freigibst.'))) return;
		await guarded('export', async () => {
			// The files the last export left out are its own: one failing now (a full stick)
			// has no such list, and the old one named files that may have been found since.
			patch({ ok: null, error: null, missing: [], missingCount: 0 });
			const x = s();
			try {
				const r = await invoke<RatedExportResult>('export_rated_tracks_to_folder', {
					targetFolder: folder,
					exactRating: x.exportStars === 0 ? null : x.exportStars,
					organizeByRating: x.exportByRating
				});
				patch({
					ok: ratedExportNote(r ?? {}),
					missing: Array.isArray(r?.missing) ? r.missing : [],
					missingCount: Number(r?.missing_count) || 0,
					exportOpen: false
				});
				if ((Number(r?.relinked) || 0) > 0) void reloadAll();
			} catch (e) {
				patch({ error: translate('Export fehlgeschlagen: {e}', { e: backendError(e) }) });
			}
		});
	}

	async function exportCsv(): Promise<void> {
		if (s().busy.export) return;
		const path = await saveFile({ title: 'Bewertungen als CSV speichern', defaultName: ratingsCsvName(now()), filters: CSV_FILTER });
		if (!path) return;
		await guarded('export', async () => {
			patch({ ok: null, error: null });
			try {
				const n = await invoke<number>('export_ratings_csv', { csvPath: path });
				patch({ ok: translate('✓ {n} Bewertung als CSV exportiert. | ✓ {n} Bewertungen als CSV exportiert.', { n: grouped(Number(n) || 0) }) });
			} catch (e) {
				patch({ error: translate('CSV-Export fehlgeschlagen: {e}', { e: backendError(e) }) });
			}
		});
	}

	async function importCsv(): Promise<void> {
		if (s().busy.export) return;
		const path = await openFile({ title: 'Bewertungen (CSV) importieren', filters: CSV_FILTER, system: true });
		if (!path) return;
		await guarded('export', async () => {
			patch({ ok: null, error: null });
			try {
				const r = await invoke<{ imported?: number; skipped?: number; errors?: string[] }>('import_ratings_csv', { csvPath: path });
				patch({ ok: csvImportNote(r ?? {}) });
				bumpStatsEpoch();
				if ((Number(r?.imported) || 0) > 0) void tellStoredRatings(playlist, { unnamed: true });
				void load();
			} catch (e) {
				patch({ error: translate('CSV-Import fehlgeschlagen: {e}', { e: backendError(e) }) });
			}
		});
	}

	async function openSuggestions(): Promise<void> {
		if (s().busy.tags) return;
		// The last opening's list is not shown meanwhile: its applied chips would look like
		// open proposals, and the sheet counts as busy and cannot be closed while it is shown.
		patch({ tagsOpen: true, suggestions: [], suggestionsError: null, chosenTags: new Set() });
		await guarded('tags', async () => {
			try {
				const list = await invoke<TrackSuggestions[]>('suggest_tags_batch', { paths: null, minRating: 1, minConfidence: 0.5, limit: 5000 });
				const suggestions = (Array.isArray(list) ? list : []).map((t) => ({ ...t, suggestions: Array.isArray(t.suggestions) ? t.suggestions : [] }));
				patch({ suggestions, chosenTags: preselect(suggestions) });
			} catch (e) {
				toast.error(errorText(e));
				// Stays in the sheet: an empty sheet would say there is nothing to suggest.
				patch({ suggestions: [], suggestionsError: errorText(e), chosenTags: new Set() });
			}
		});
	}

	function toggleChip(path: string, tag: string): void {
		const next = new Set(s().chosenTags);
		const k = chipKey(path, tag);
		if (next.has(k)) next.delete(k);
		else next.add(k);
		patch({ chosenTags: next });
	}

	/**
	 * The playlist (and the windows following it) shows each track's tags as it read them
	 * when the list loaded: after tags were stored here it learns the stored lists. Also after
	 * a failed apply, whose earlier tags stay stored.
	 */
	async function tellPlaylistTags(paths: string[]): Promise<void> {
		const held = new Set(playlist.getState().tracks.map((t) => pathKey(t.path)));
		const shown = paths.filter((p) => held.has(pathKey(p)));
		if (shown.length === 0) return;
		try {
			const tags = (await invoke<Record<string, string[]> | null>('get_track_tags_batch', { paths: shown })) ?? {};
			const told: { path: string; tags: string[] }[] = [];
			for (const p of shown) {
				const list = Object.prototype.hasOwnProperty.call(tags, p) ? tags[p] : [];
				if (Array.isArray(list)) told.push({ path: p, tags: list.map(String) });
			}
			playlist.updateTracksUserTags(told);
		} catch (e) {
			console.error('get_track_tags_batch failed:', e);
		}
	}

	async function applySuggestions(): Promise<void> {
		const items = chosenItems(s().suggestions, s().chosenTags);
		if (items.length === 0 || s().busy.tags) return;
		await guarded('tags', async () => {
			try {
				const n = await invoke<number>('apply_tag_suggestions', { items });
				// the tracks' count is a second count: its own text for a single track
				const tags = Number(n) || 0;
				toast.success(
					items.length === 1
						? translate('{n} Tag auf 1 Titel gesetzt. | {n} Tags auf 1 Titel gesetzt.', { n: grouped(tags) })
						: translate('{n} Tag auf {m} Titeln gesetzt. | {n} Tags auf {m} Titeln gesetzt.', { n: grouped(tags), m: grouped(items.length) })
				);
				patch({ tagsOpen: false });
			} catch (e) {
				toast.error(errorText(e));
			}
			await tellPlaylistTags(items.map((i) => i.path));
		});
	}

	// A second click while an undo runs would take back the same change again: a rename's
	// file is already at its old name then, and the second try fails after the first worked.
	let undoing = false;
	async function undo(): Promise<void> {
		if (!s().newestChange || undoing) return;
		undoing = true;
		try {
			// The change held may no longer be the last one: a tag edit or rename made since in
			// another view or window logged a newer one, and the button would take back an older
			// edit, perhaps of another file, in its place.
			const change = await loadNewestChange();
			if (change) await undoChange(change);
		} finally {
			undoing = false;
		}
	}

	async function undoChange(change: RecentChange): Promise<void> {
		let failure: string | null = null;
		try {
			await invoke('undo_metadata_change', { id: change.id });
			await followUndoneChange(change, playlist);
			// The undone name or path is back in the statistics; their other views follow.
			bumpStatsEpoch();
		} catch (e) {
			console.error('Undo fehlgeschlagen:', e);
			failure = errorText(e);
		}
		await reloadAll();
		// The reload starts by clearing the note; the failure is set after it, or it would
		// vanish before it was ever seen.
		if (failure !== null && !destroyed) patch({ error: failure });
	}

	// ------------------------------------------------------------ file-name fixes

	// A second click while a preview is prepared would open a second one when its late
	// answer came, perhaps after the first was confirmed and its files renamed already.
	let preparing = false;
	async function oncePrepared<T>(prepare: () => Promise<T | null>): Promise<T | null> {
		if (preparing) return null;
		preparing = true;
		try {
			return await prepare();
		} finally {
			preparing = false;
		}
	}

	/** The tag changes of the selection; null when the analysis failed (the error note says so)
	 * or a preview is being prepared already. */
	function prepareTagChanges(): Promise<TagChange[] | null> {
		return oncePrepared(tagChangesOfSelection);
	}

	async function tagChangesOfSelection(): Promise<TagChange[] | null> {
		const x = s();
		const unknown = x.selection.filter((p) => !x.analysis.has(p));
		let analysis = x.analysis;
		if (unknown.length) {
			try {
				const answer = await invoke('analyze_filenames', { paths: unknown });
				analysis = analysisMap(unknown, answer, new Map(s().analysis));
				patch({ analysis });
			} catch (e) {
				patch({ error: translate('Analyse fehlgeschlagen: {e}', { e: backendError(e) }) });
				return null;
			}
		}
		const rows = new Map(s().rows.map((r) => [r.path, r]));
		return buildTagChanges(s().selection, rows, analysis);
	}

	function prepareRenameChanges(): Promise<RenameChange[] | null> {
		return oncePrepared(renameChangesOfSelection);
	}

	async function renameChangesOfSelection(): Promise<RenameChange[] | null> {
		const paths = s().selection;
		try {
			const stems = await invoke<(string | null)[]>('clean_filenames', { paths });
			return buildRenameChanges(paths, Array.isArray(stems) ? stems : []);
		} catch (e) {
			patch({ error: translate('Bereinigung fehlgeschlagen: {e}', { e: backendError(e) }) });
			return null;
		}
	}

	/** A fix dialog finished: empty the selection and read everything again. */
	function fixesDone(): Promise<void> {
		patch({ selection: [] });
		return reloadAll();
	}

	return {
		state,
		shown,
		start,
		destroy,
		load,
		reloadAll,
		saved,
		setView,
		sortBy,
		setFilter: (filter: string) => patch({ filter }),
		chooseFeatured,
		toggleSelected,
		toggleAllShown,
		clearSelection: () => patch({ selection: [] }),
		playRow,
		acceptCandidate,
		dismissBanner,
		queueShown,
		playShown,
		trackForEditor,
		backup,
		restore,
		newDatabase,
		rebuildFingerprints,
		mergeDuplicates,
		rebuildFeatured,
		setExportOpen: (exportOpen: boolean) => patch({ exportOpen }),
		setExportStars: (exportStars: number) => patch({ exportStars }),
		setExportByRating: (exportByRating: boolean) => patch({ exportByRating }),
		exportRated,
		exportCsv,
		importCsv,
		openSuggestions,
		closeSuggestions: () => patch({ tagsOpen: false }),
		toggleChip,
		applySuggestions,
		undo,
		prepareTagChanges,
		prepareRenameChanges,
		fixesDone,
		fileName: baseName
	};
}
