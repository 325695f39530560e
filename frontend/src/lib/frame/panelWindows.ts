// Panels in windows of their own. Only the main window plays music and records play
// sessions: a detached window forwards every playback request to it and follows its
// player state through the events below.
import { readable, type Readable } from 'svelte/store';
import { emit, listen, type UnlistenFn } from '$lib/shared/ipc';
import { lang, translate } from '$lib/shared/i18n';
import type { PanelId } from '$lib/frame/frame';
import type { PlayerState, PlayerStore } from '$lib/player/playerStore';
import type { FileChange, ListEdit, PlayMode, PlaylistStore } from '$lib/playlist/playlistStore';
import type { TransportController } from '$lib/player/transport';
import { outputRouter as defaultRouter, type OutputRouter } from '$lib/player/outputRouter';
import { pathKey, type Track } from '$lib/shared/track';
import { startRelinkListener } from '$lib/settings/movedFiles';
import { createWebviewWindow, currentWindow, getAllWindows, onAnyCloseRequested, type ShellWindow } from '$lib/shared/window';

export const PANEL_IDS: readonly PanelId[] = ['queue', 'library', 'lyrics', 'statistics', 'radio', 'forYou', 'database', 'settings', 'playlist'];

/** Logical size and the title part of each panel's window. */
export const PANEL_WINDOWS: Readonly<Record<PanelId, { width: number; height: number; title: string }>> = {
	library: { width: 500, height: 400, title: 'Library' },
	statistics: { width: 550, height: 400, title: 'Statistics' },
	radio: { width: 450, height: 400, title: 'Radio' },
	forYou: { width: 500, height: 450, title: 'Für Dich' },
	database: { width: 600, height: 450, title: 'Database' },
	settings: { width: 500, height: 400, title: 'Settings' },
	queue: { width: 400, height: 350, title: 'Queue' },
	lyrics: { width: 450, height: 400, title: 'Lyrics' },
	playlist: { width: 480, height: 500, title: 'Playlist' }
};

/** The title of the panel's window, in the language shown. */
export const panelWindowTitle = (id: PanelId) => `Mavelin — ${translate(PANEL_WINDOWS[id].title)}`;

/**
 * Keeps the title of this detached panel's page, which the shell shows as its window's, in
 * the language shown: a switch made in another window reaches this one's language only.
 * Returns the stop.
 */
export function followPanelTitle(id: PanelId, doc: Pick<Document, 'title'>): () => void {
	return lang.subscribe(() => (doc.title = panelWindowTitle(id)));
}

/** The header title of a detached panel; an unknown id is shown as it is. */
export const DETACHED_TITLES: Readonly<Record<string, string>> = {
	queue: 'Queue',
	library: 'Library',
	lyrics: 'Lyrics',
	statistics: 'Statistiken',
	radio: 'Radio',
	forYou: 'Für Dich',
	database: 'Datenbank',
	settings: 'Einstellungen',
	playlist: 'Playlist'
};

export const panelLabel = (id: string) => `panel-${id}`;
export const isPanelId = (id: string | null | undefined): id is PanelId => !!id && (PANEL_IDS as readonly string[]).includes(id);

const FIRST_OFFSET = 150;
const CASCADE = 30;

type PlayerCommand = 'pause' | 'resume' | 'stop';

/** The open panel windows, kept by the main window, each with the stop of its close watch. */
const registry = new Map<string, { win: ShellWindow; unwatch: () => void }>();

/**
 * Forgets the panel's window together with its close watch, if that window is still the one
 * kept: a watch left behind would tell the close of the next window of that label as well.
 */
function forget(id: string, win: ShellWindow): void {
	const kept = registry.get(id);
	if (kept?.win !== win) return;
	registry.delete(id);
	kept.unwatch();
}
/** Windows being built: a second undock click meanwhile waits for the same window. */
const opening = new Map<string, Promise<void>>();
/**
 * The taking over of the windows open at the page's start. An undock meanwhile waits for it:
 * the shell still has the panel's window and refuses a second one of its label.
 */
let takingOver: Promise<unknown> = Promise.resolve();

/** Opens (or focuses) the panel's window; a failure is logged and passed on. */
export function openPanelWindow(id: PanelId): Promise<void> {
	const running = opening.get(id);
	if (running) return running;
	const p = openOrFocus(id).finally(() => opening.delete(id));
	opening.set(id, p);
	return p;
}

async function openOrFocus(id: PanelId): Promise<void> {
	const label = panelLabel(id);
	try {
		await takingOver;
		if (await focusPanelWindow(id)) return;
		const panel = PANEL_WINDOWS[id];
		const offset = FIRST_OFFSET + CASCADE * registry.size;
		let win: ShellWindow;
		try {
			win = await createWebviewWindow(label, {
				url: `/?panel=${id}`,
				title: panelWindowTitle(id),
				width: panel.width,
				height: panel.height,
				resizable: true,
				decorations: true,
				center: false,
				x: offset,
				y: offset
			});
		} catch (e) {
			// Pressed before a reloaded main page began taking its windows over: the shell still
			// has the panel's window and refuses a second of its label. That one is taken over as
			// the page would have, and brought to the front.
			if (await takeOverRefused(id)) return;
			console.error(`[PanelWindows] Window ${label} creation failed:`, e);
			throw `Window creation failed: ${String(e)}`;
		}
		console.log(`[PanelWindows] Window ${label} created successfully`);
		// A page that began taking its windows over meanwhile found this one in the shell's list
		// and keeps it with its close watch already: a second watch would tell its close twice.
		if (!registry.has(id)) await register(id, win);
	} catch (e) {
		// Nothing to forget here: a window kept meanwhile is another's, and one that could
		// not be watched forgot itself.
		console.error(`[PanelWindows] Failed to open panel ${id}:`, e);
		throw e;
	}
}

/** Brings the panel's window to the front; false when it has none, or none any more (then it is forgotten). */
export async function focusPanelWindow(id: PanelId): Promise<boolean> {
	const known = registry.get(id);
	if (!known) return false;
	try {
		await known.win.setFocus();
		return true;
	} catch {
		forget(id, known.win);
		return false;
	}
}

/**
 * Keeps the window and, when it is about to close, forgets it and tells the main window. One
 * `closedMeanwhile` names went before its close could be heard here, and is forgotten again.
 */
async function register(id: PanelId, win: ShellWindow, closedMeanwhile = () => false): Promise<void> {
	let heard = false;
	let unwatch: UnlistenFn = () => {};
	registry.set(id, { win, unwatch: () => unwatch() });
	try {
		unwatch = await win.onCloseRequested(() => {
			heard = true;
			unwatch();
			forget(id, win);
			void emit('panel:closed', { panel: id });
		});
	} catch (e) {
		forget(id, win);
		throw e;
	}
	if (heard || closedMeanwhile()) {
		unwatch();
		forget(id, win);
	}
}

/**
 * Takes over the panel windows that are open while the main page starts: after a reload of
 * the page they outlived it, and it must focus them rather than build them again and hear
 * when they close. Answers their panel ids; none where the shell has no windows. A close told
 * while this runs wins over the shell's list, which may still name the window: taken for open,
 * it kept the playlist hidden here with no window for it, or hid it again after its close.
 */
export function adoptOpenPanelWindows(): Promise<PanelId[]> {
	const run = takeOverOpenWindows();
	takingOver = run.catch(() => {});
	return run;
}

/** The panel's window the shell has though it is not kept here, taken over and focused; false when there is none. */
async function takeOverRefused(id: PanelId): Promise<boolean> {
	await takingOver;
	if (!registry.has(id)) await takeOverOpenWindows(panelLabel(id)).catch(() => []);
	return focusPanelWindow(id);
}

/**
 * `only`: the one label to take over. The others are left to the page's own taking over,
 * whose answer is what hides the playlist there while its window is open.
 */
async function takeOverOpenWindows(only?: string): Promise<PanelId[]> {
	const closed = new Set<string>();
	const stopHearing = await onAnyCloseRequested((label) => void closed.add(label));
	try {
		let open: ShellWindow[];
		try {
			open = await getAllWindows();
		} catch {
			return [];
		}
		const adopted: [PanelId, ShellWindow][] = [];
		for (const win of open) {
			const id = win.label.startsWith('panel-') ? win.label.slice('panel-'.length) : null;
			if ((only !== undefined && win.label !== only) || !isPanelId(id) || registry.has(id) || closed.has(win.label)) continue;
			try {
				await register(id, win, () => closed.has(win.label));
				adopted.push([id, win]);
			} catch (e) {
				console.error(`[PanelWindows] Failed to take over panel ${id}:`, e);
			}
		}
		// One closed once its watch was in place was told as closed already; answered as open,
		// its panel would be hidden again after that.
		return adopted.filter(([id, win]) => registry.get(id)?.win === win).map(([id]) => id);
	} finally {
		stopHearing();
	}
}

export const broadcastPlayerState = (state: PlayerState) => emit('sync:player-state', state);
export const requestRedock = (id: string) => emit('panel:redock', { panel: id });
/**
 * An edit of a copy of the playlist which is not the kept one, for the window that keeps
 * it: the main window, or the detached playlist window while there is one. Tracks that
 * joined; tracks taken out (the library's playlist mark, "Endgültig löschen"); a clear,
 * handed over before the tracks that follow it (the library's "Abspielen" replaces the
 * playlist), or the kept list would keep the old tracks with the new ones after them;
 * shuffle and repeat turned in the main window's player, since the kept copy is saved and
 * its next save would take the choice back; and the whole list after a move or an undo.
 */
function handOver(edit: ListEdit): Promise<void> {
	if ('joined' in edit) return emit('panel:playlist-add', { tracks: edit.joined.tracks, next: edit.joined.next });
	if ('removed' in edit) return emit('panel:playlist-remove', { paths: edit.removed });
	if ('cleared' in edit) return emit('panel:playlist-clear', {});
	if ('listed' in edit) return emit('panel:playlist-list', { tracks: edit.listed });
	return emit('panel:playlist-mode', edit.mode);
}
function takeRemoval(playlist: PlaylistStore, payload: { paths?: unknown } | undefined): void {
	const keys = new Set((Array.isArray(payload?.paths) ? payload.paths : []).filter((p): p is string => typeof p === 'string').map(pathKey));
	const at: number[] = [];
	playlist.getState().tracks.forEach((t, i) => keys.has(pathKey(t.path)) && at.push(i));
	if (at.length > 0) playlist.removeTracks(at);
}
/**
 * Tracks put next in the copy that is kept while it is not the main window's: the main
 * window, which plays, puts them next in its own copy too. Under shuffle a track put next
 * waits in the copy that plays, and the kept copy's saves do not carry that.
 */
const announcePutNext = (tracks: readonly Track[]) => emit('panel:playlist-next', { tracks });
/** Hands this copy's edits to the kept copy while `handsOver` holds; answers the leave. */
function handOverEdits(playlist: PlaylistStore, handsOver: () => boolean): () => void {
	return playlist.followEdits((edit) => {
		if (handsOver()) void handOver(edit).catch(() => {});
	});
}
/**
 * The list as another copy has it after a move or an undo there: this copy's shuffle, repeat
 * and its mark on the track it is at stay.
 */
function takeList(playlist: PlaylistStore, payload: { tracks?: unknown } | undefined): void {
	if (!Array.isArray(payload?.tracks)) return;
	const tracks = (payload.tracks as Track[]).filter((t) => typeof t?.path === 'string');
	playlist.restore({ ...playlist.getState(), tracks });
}
function takeJoin(playlist: PlaylistStore, payload: { tracks?: unknown; next?: unknown } | undefined): void {
	const tracks = Array.isArray(payload?.tracks) ? (payload.tracks as Track[]).filter((t) => typeof t?.path === 'string') : [];
	if (payload?.next) playlist.putAfterCurrent(tracks);
	else playlist.addTracks(tracks);
}
/**
 * Files renamed or retagged in one window (the tag dialog, the database panel's fixes, an
 * undo, a moved file followed) for every other window's copy of the playlist, and through
 * it for its player: a detached database window's copy is neither saved nor played, so the
 * copy that plays and the one that keeps the playlist would go on with a path that names
 * no file any more and the old title. The user's tags, set in the main window's player, go
 * the same way to a detached playlist's tags column. Answers the leave.
 */
let nextSharer = 0;
function shareFileChanges(playlist: PlaylistStore): Promise<UnlistenFn> {
	const me = ++nextSharer;
	// A change taken from another window is not sent on again.
	let taking = false;
	// A relink of a moved folder tells thousands of renames in one turn, and tags taken for
	// every rated track thousands of tag lists: a run of one kind goes as one message, which
	// each copy takes in one pass. One by one, every other copy went through its whole list
	// for each file, and a detached playlist stood still.
	type Run = { kind: 'renamed'; items: { from: string; to: string }[] } | { kind: 'tagged'; items: { path: string; tags: string[] }[] };
	let run: Run | null = null;
	const sendRun = () => {
		if (!run) return;
		const { kind, items } = run;
		run = null;
		emit('panel:file-changed', { from: me, [kind]: items }).catch(() => {});
	};
	const stopTelling = playlist.followFiles((change) => {
		if (taking) return;
		const kind = change.renamed ? 'renamed' : change.tagged ? 'tagged' : null;
		// What was told before this change reaches the others before it.
		if (run && run.kind !== kind) sendRun();
		if (!kind) return void emit('panel:file-changed', { from: me, change }).catch(() => {});
		if (!run) {
			run = { kind, items: [] } as Run;
			queueMicrotask(sendRun);
		}
		if (run.kind === 'renamed' && change.renamed) run.items.push(change.renamed);
		else if (run.kind === 'tagged' && change.tagged) run.items.push(change.tagged);
	});
	const isPair = (p: unknown): p is { from: string; to: string } =>
		typeof (p as { from?: unknown })?.from === 'string' && typeof (p as { to?: unknown })?.to === 'string';
	const isTagList = (p: unknown): p is { path: string; tags: unknown[] } =>
		typeof (p as { path?: unknown })?.path === 'string' && Array.isArray((p as { tags?: unknown })?.tags);
	const stopTaking = listen<{ from?: unknown; change?: FileChange; renamed?: unknown; tagged?: unknown }>('panel:file-changed', (e) => {
		if (e.payload?.from === me) return;
		const { renamed, tagged, change } = e.payload ?? {};
		taking = true;
		try {
			if (Array.isArray(renamed)) playlist.renamePaths(renamed.filter(isPair));
			else if (Array.isArray(tagged)) playlist.updateTracksUserTags(tagged.filter(isTagList).map((t) => ({ path: t.path, tags: t.tags.map(String) })));
			else if (change?.retagged && typeof change.retagged.path === 'string') playlist.updateTrackMetadata(change.retagged.path, change.retagged.fields ?? {});
		} finally {
			taking = false;
		}
	});
	return stopTaking.then((stop) => () => {
		stopTelling();
		stop();
	});
}

function takeMode(playlist: PlaylistStore, mode: Partial<PlayMode> | null | undefined): void {
	if (typeof mode?.shuffle === 'boolean' && mode.shuffle !== playlist.getState().shuffle) playlist.toggleShuffle();
	const repeat = mode?.repeat;
	if (repeat !== 'none' && repeat !== 'one' && repeat !== 'all') return;
	for (let i = 0; i < 3 && playlist.getState().repeat !== repeat; i++) playlist.cycleRepeat();
}

/** The window that keeps the playlist saved it; `byMain` when that is the main window. */
const announcePlaylistSaved = (byMain: boolean) => emit('panel:playlist-saved', { byMain });
/**
 * A copy that is neither kept nor played (a detached library's) reads the playlist anew after
 * each save of the kept one: holding a track taken out there since, it would take that track
 * for a member and neither add it again nor hand it over. Answers the leave.
 */
const followKeptPlaylist = (playlist: PlaylistStore) =>
	listen('panel:playlist-saved', () => void playlist.loadFromStorage());
/** The detached playlist view shows the list in this order (empty: in its own order). */
const announcePlayOrder = (paths: readonly string[]) => emit('panel:playlist-order', { paths });
/** A main page that starts (a reload) asks for that order: it is told only as it changes. */
const askPlayOrder = () => emit('panel:request-order', {});
/** Asks the playing page to seek (its play session and network target go with the engine). */
export const requestSeek = (seconds: number) => emit('panel:seek', { position: seconds });
/** Asks the playing page to set the volume (a network target's while one plays). */
export const requestVolume = (volume: number) => emit('panel:volume', { volume });
/** Tells the playing page the crossfade length just set (its running fade, if any, follows the engine). */
export const requestCrossfade = (seconds: number) => emit('panel:crossfade', { seconds });

export const onPanelPlayTrack = (handler: (path: string) => void) => listen<string>('panel:play-track', (e) => handler(String(e.payload)));
export const onPanelClosed = (handler: (panel: string) => void) =>
	listen<{ panel?: string }>('panel:closed', (e) => handler(String(e.payload?.panel ?? '')));
export const onPanelRedock = (handler: (panel: string) => void) =>
	listen<{ panel?: string }>('panel:redock', (e) => handler(String(e.payload?.panel ?? '')));

export interface WindowDutyDeps {
	player: PlayerStore;
	playlist: PlaylistStore;
	transport: TransportController;
	/** Whether this page plays (one browser tab of several may only follow); always by default. */
	isPlayer?: () => boolean;
	/** Whether the playlist is in a window of its own, which keeps it; never by default. */
	isPlaylistDetached?: () => boolean;
	/** The output the transport plays through: its target's volume changes are told too. */
	router?: Pick<OutputRouter, 'remoteStatus'>;
	/**
	 * Whether this page shows what the engine holds yet; at once by default. Then its state goes
	 * to the windows open already, which a reloaded page finds: they ask for it only as they start.
	 */
	engineShown?: Readable<boolean>;
}

const snapshot = (p: PlayerStore, volume: number): PlayerState => {
	const s = p.getState();
	return { isPlaying: s.isPlaying, isPaused: s.isPaused, currentTrack: s.currentTrack, position: s.position, duration: s.duration, volume };
};

/**
 * The main window's side: it plays what detached windows ask for and tells them its state
 * whenever the track or the play state changes. Resolves with a function that stops it all.
 */
export async function startMainWindowDuties({
	player,
	playlist,
	transport,
	isPlayer = () => true,
	isPlaylistDetached = () => false,
	router = defaultRouter,
	engineShown = readable(true)
}: WindowDutyDeps): Promise<UnlistenFn> {
	// The volume that is heard: while a network target plays, the engine's own is only its
	// mute (0), and the other windows would show that and step their volume keys from it.
	const heardVolume = () => transport.currentVolume?.() ?? player.getState().volume;
	const send = () => (isPlayer() ? broadcastPlayerState(snapshot(player, heardVolume())).catch(() => {}) : Promise.resolve());
	// Requests of detached windows are the playing page's; a following page only keeps up
	// with what the playing one tells.
	const asPlayer =
		<T>(run: (payload: T) => unknown) =>
		(payload: T) => {
			if (isPlayer()) void run(payload);
		};
	// The volume too: the detached windows' volume keys and wheel step from it. The position
	// while nothing plays as well: the engine tells positions only while it sounds, so after a
	// seek in a pause the detached lyrics and seek bars would stay where they were.
	let last: { key: string | null; playing: boolean; paused: boolean; volume: number; still: number | null } | null = null;
	// This copy is the one saved and played from: the playing page's, while the playlist has
	// no window of its own.
	const keepsPlaylist = () => isPlayer() && !isPlaylistDetached();
	// The order the detached playlist view shows, which Next here follows as the docked view's.
	let detachedOrder: string[] = [];
	let takingNext = false;
	const changed = () => {
		const s = player.getState();
		const now = {
			key: s.currentTrack ? pathKey(s.currentTrack.path) : null,
			playing: s.isPlaying,
			paused: s.isPaused,
			volume: heardVolume(),
			still: s.isPlaying ? null : s.position
		};
		if (last && last.key === now.key && last.playing === now.playing && last.paused === now.paused && last.volume === now.volume && last.still === now.still) return;
		const first = last === null;
		last = now;
		if (!first) void send();
	};
	const stopPlayerState = player.subscribe(changed);
	const stopTargetState = router.remoteStatus.subscribe(changed);
	// Told before, the page's guess from the saved playlist would flash up there first.
	let toldOpenWindows = false;
	const stopTellingOpen = engineShown.subscribe((shown) => {
		if (!shown || toldOpenWindows) return;
		toldOpenWindows = true;
		void send();
	});
	const stopState = () => {
		stopPlayerState();
		stopTargetState();
		stopTellingOpen();
	};
	const stops = await Promise.all([
		onPanelPlayTrack(asPlayer(async (path: string) => {
			try {
				// A later request may be answered first: only the play that was not overtaken
				// marks (and adds) its track, or Next would go on from the one that lost.
				let overtaken = true;
				const answer = await player.playTrack(path, { onAccepted: () => void (overtaken = false) });
				if (overtaken) return;
				const key = pathKey(path);
				let at = playlist.getState().tracks.findIndex((t) => pathKey(t.path) === key);
				if (at < 0) {
					playlist.addTrack({ ...answer, path });
					at = playlist.getState().tracks.findIndex((t) => pathKey(t.path) === key);
				}
				if (at >= 0) playlist.setCurrentIndex(at);
			} catch (e) {
				console.error('Panel play request failed:', e);
			}
		})),
		listen<{ url?: string; stationName?: string }>('panel:play-radio', (e) =>
			asPlayer(() => player.playRadioStream(String(e.payload?.url ?? ''), String(e.payload?.stationName ?? '')).catch(() => {}))(e)
		),
		listen<PlayerCommand>('panel:player-command', (e) =>
			asPlayer(() => {
				const run = { pause: transport.pausePlayback, resume: transport.resumePlayback, stop: transport.stopPlayback }[e.payload];
				run?.().catch(() => {});
			})(e)
		),
		listen<{ position?: unknown }>('panel:seek', (e) =>
			asPlayer(() => transport.seekTo(Math.max(0, Number(e.payload?.position) || 0)).catch(() => {}))(e)
		),
		listen<{ volume?: unknown }>('panel:volume', (e) => {
			const volume = Number(e.payload?.volume);
			// The window shows the volume it asked for: one not taken (a speaker at a fixed
			// volume) changes nothing here, which would tell it nothing.
			const told = () => (heardVolume() !== volume ? send() : undefined);
			if (Number.isFinite(volume) && volume >= 0)
				asPlayer(() => transport.changeVolume(volume).then(told, () => told()))(e);
		}),
		listen<{ seconds?: unknown }>('panel:crossfade', (e) => {
			const seconds = Number(e.payload?.seconds);
			if (Number.isFinite(seconds)) asPlayer(() => player.crossfadeSet(seconds))(e);
		}),
		listen('panel:request-state', () => void send()),
		listen<{ volume?: unknown }>('sync:player-state', (e) => {
			if (isPlayer()) return;
			// The engine's volume is only its mute while a target plays: the volume that is
			// heard is the one the playing page tells.
			const volume = e.payload?.volume;
			void player.resync().then(() => {
				if (typeof volume === 'number') player.followPlayState({ ...player.getState(), volume });
			});
		}),
		// The playlist view of that window sorted or filtered: Next here follows what it shows.
		listen<{ paths?: unknown }>('panel:playlist-order', (e) => {
			const paths = e.payload?.paths;
			detachedOrder = Array.isArray(paths) ? paths.filter((p): p is string => typeof p === 'string') : [];
			playlist.setPlayOrder(detachedOrder);
		}),
		// The playlist lives in its own window: this copy, which Next goes by, takes over each of
		// its saves, or a track taken out there would still play and one added there would not.
		// The mark stays on the track playing here, which that save may not have heard of yet.
		// A following tab's edits come here too; it keeps them in its copy already.
		listen<{ tracks?: unknown; next?: unknown }>('panel:playlist-add', (e) => {
			if (keepsPlaylist()) takeJoin(playlist, e.payload);
		}),
		listen('panel:playlist-clear', () => {
			if (keepsPlaylist()) playlist.clear();
		}),
		listen<{ paths?: unknown }>('panel:playlist-remove', (e) => {
			if (keepsPlaylist()) takeRemoval(playlist, e.payload);
		}),
		listen<Partial<PlayMode>>('panel:playlist-mode', (e) => {
			if (keepsPlaylist()) takeMode(playlist, e.payload);
		}),
		listen<{ tracks?: unknown }>('panel:playlist-list', (e) => {
			if (keepsPlaylist()) takeList(playlist, e.payload);
		}),
		listen<{ tracks?: unknown }>('panel:playlist-next', (e) => {
			if (!isPlaylistDetached()) return;
			// Already in the kept copy: not handed back to it.
			takingNext = true;
			try {
				takeJoin(playlist, { tracks: e.payload?.tracks, next: true });
			} finally {
				takingNext = false;
			}
		}),
		listen<{ byMain?: unknown }>('panel:playlist-saved', async (e) => {
			// A following tab shows the list of the tab that plays, whose copy is the saved one:
			// its own stayed as it was when it stopped playing (shuffle, repeat, the mark).
			if (e.payload?.byMain === true) {
				if (!isPlayer()) await playlist.loadFromStorage();
				return;
			}
			await playlist.loadFromStorage();
			// A load starts without a view's order; the one shown there still holds.
			playlist.setPlayOrder(detachedOrder);
			const playing = player.getState().currentTrack;
			if (!playing) return;
			const key = pathKey(playing.path);
			const at = playlist.getState().tracks.findIndex((t) => pathKey(t.path) === key);
			if (at >= 0 && at !== playlist.getState().currentIndex) playlist.setCurrentIndex(at);
		})
	]);
	// With the playlist in its own window, tracks added here (the library, a remote, a drop)
	// go to that window too, or its next save would take them out of this copy again, and
	// they would never be saved. A following tab's copy is not saved either: its edits go to
	// the tab that plays, whose save the following tab then reads.
	const stopEdits = handOverEdits(playlist, () => !keepsPlaylist() && !takingNext);
	const stopSaves = playlist.followSaves(() => void announcePlaylistSaved(true).catch(() => {}));
	const stopFiles = await shareFileChanges(playlist);
	void askPlayOrder().catch(() => {});
	return () => {
		stopState();
		stopEdits();
		stopSaves();
		stopFiles();
		stops.forEach((s) => s());
	};
}

/**
 * A detached window's side: playback goes to the main window, and the shown track and
 * whether it plays follow the main window's. The playlist's current mark follows it too: the detached playlist
 * window is the one that saves the playlist, and with the mark of its own last choice the
 * main window would, docked again or started anew, go on from a track long played.
 * Resolves with a function that stops it.
 */
export async function startDetachedWindowDuties({
	player,
	playlist,
	keepsPlaylist = false
}: Pick<WindowDutyDeps, 'player'> & { playlist?: PlaylistStore; keepsPlaylist?: boolean }): Promise<UnlistenFn> {
	player.setPanelPlaybackRouter({
		track: (path) => emit('panel:play-track', path),
		radio: (url, stationName) => emit('panel:play-radio', { url, stationName }),
		command: (name) => emit('panel:player-command', name),
		seek: (seconds) => requestSeek(seconds),
		volume: (volume) => requestVolume(volume),
		crossfade: (seconds) => requestCrossfade(seconds)
	});
	let lastPath: string | null = null;
	const stop = await listen<PlayerState>('sync:player-state', (e) => {
		const s = e.payload;
		if (!s) return;
		const path = s.currentTrack?.path ?? null;
		if (path !== lastPath) {
			lastPath = path;
			player.setCurrentTrack(s.currentTrack);
			if (playlist && path !== null) {
				const key = pathKey(path);
				const at = playlist.getState().tracks.findIndex((t) => pathKey(t.path) === key);
				if (at >= 0 && at !== playlist.getState().currentIndex) playlist.setCurrentIndex(at);
			}
		}
		player.followPlayState(s);
	});
	// The detached playlist window is the one that saves the playlist: the paths of moved
	// files must change in its copy, not only in the main window's.
	const stopRelinks = playlist ? await startRelinkListener(playlist, false) : () => {};
	// The window that keeps the playlist tells the main window of its saves and of the order
	// its view shows, and takes the tracks added there.
	const keeper = keepsPlaylist ? playlist : undefined;
	const stopSaves = keeper ? keeper.followSaves(() => void announcePlaylistSaved(false).catch(() => {})) : () => {};
	const stopNext = keeper
		? keeper.followEdits((edit) => {
				if ('joined' in edit && edit.joined.next) void announcePutNext(edit.joined.tracks).catch(() => {});
			})
		: () => {};
	let shownOrder: readonly string[] | null = null;
	const stopOrder = keeper
		? keeper.subscribe((s) => {
				if (s.playOrder === shownOrder) return;
				shownOrder = s.playOrder;
				void announcePlayOrder(s.playOrder).catch(() => {});
			})
		: () => {};
	// Any other window's copy is saved by no one and played by no one: what a detached library
	// adds or puts next goes to the copy that keeps the playlist.
	let stopAdds: () => void = () => {};
	if (keeper) {
		const stops = await Promise.all([
			listen<{ tracks?: unknown; next?: unknown }>('panel:playlist-add', (e) => takeJoin(keeper, e.payload)),
			listen('panel:playlist-clear', () => keeper.clear()),
			listen<{ tracks?: unknown }>('panel:playlist-list', (e) => takeList(keeper, e.payload)),
			listen<{ paths?: unknown }>('panel:playlist-remove', (e) => takeRemoval(keeper, e.payload))
		]);
		stopAdds = () => stops.forEach((stop) => stop());
	} else if (playlist) {
		const stopHanding = handOverEdits(playlist, () => true);
		const stopFollowing = await followKeptPlaylist(playlist);
		stopAdds = () => {
			stopHanding();
			stopFollowing();
		};
	}
	const stopModes = keeper ? await listen<Partial<PlayMode>>('panel:playlist-mode', (e) => takeMode(keeper, e.payload)) : () => {};
	const stopOrderAsks = keeper ? await listen('panel:request-order', () => void announcePlayOrder(keeper.getState().playOrder).catch(() => {})) : () => {};
	const stopFlush = keeper
		? await listen<{ ask?: unknown }>('panel:playlist-flush', async (e) => {
				const saved = await keeper.saveToStorage({ toldAnew: true });
				await emit('panel:playlist-flushed', { ask: e.payload?.ask, saved }).catch(() => {});
			})
		: () => {};
	const stopFiles = playlist ? await shareFileChanges(playlist) : () => {};
	emit('panel:request-state', {}).catch(() => {});
	return () => {
		stop();
		stopModes();
		stopOrderAsks();
		stopFlush();
		stopFiles();
		stopSaves();
		stopNext();
		stopOrder();
		stopAdds();
		stopRelinks();
		player.setPanelPlaybackRouter(null);
	};
}

/**
 * The playlist's undock button: the window it opens reads the saved playlist and keeps it
 * from then on, while this copy stops saving. A save refused (a full disk) would have it
 * show the list from before the edits made here, and the next save there would drop them:
 * the playlist stays here, its notice telling why. `detached` is told when the window keeps
 * the playlist and when, its window failing, this copy keeps it again. Answers whether it went.
 */
export async function detachPlaylist(playlist: PlaylistStore, detached: (on: boolean) => void): Promise<boolean> {
	if (!(await playlist.saveToStorage({ toldAnew: true }))) return false;
	playlist.setPersistence(false);
	detached(true);
	try {
		await openPanelWindow('playlist');
		return true;
	} catch (e) {
		detached(false);
		playlist.setPersistence(true);
		console.error('Failed to undock playlist:', e);
		return false;
	}
}

let flushAsks = 0;
/**
 * The main window about to close while the playlist is in its own window: that window saves
 * its playlist at once, an edit whose save still waited included, since the program ends
 * with the main window and takes the other windows along. Resolves whether the saved list
 * is the one shown there; never when no such window answers.
 */
export async function flushDetachedPlaylist(): Promise<boolean> {
	const ask = ++flushAsks;
	let answered: (saved: boolean) => void = () => {};
	const answer = new Promise<boolean>((resolve) => (answered = resolve));
	const stop = await listen<{ ask?: unknown; saved?: unknown }>('panel:playlist-flushed', (e) => {
		if (e.payload?.ask === ask) answered(e.payload.saved === true);
	});
	try {
		await emit('panel:playlist-flush', { ask });
		return await answer;
	} finally {
		stop();
	}
}

/**
 * "Playlist einblenden" while the playlist is in its own window: that window comes to the
 * front. The main window's copy stays hidden: shown beside it, what was reordered or sorted
 * there was saved by no one and gone once the playlist came back. A window gone meanwhile
 * brings the playlist back here (`reattach`).
 */
export async function showDetachedPlaylist(reattach: () => Promise<void>): Promise<void> {
	if (!(await focusPanelWindow('playlist'))) await reattach();
}

/** The detached header's dock button: the playlist is saved, the main window takes the panel back. */
export async function redockThisWindow(id: string, playlist: PlaylistStore): Promise<void> {
	// The main window reads the saved playlist: one refused keeps the edits here, in this window.
	if (!(await playlist.saveToStorage({ toldAnew: true }))) return;
	try {
		await requestRedock(id);
	} catch (e) {
		console.error('Failed to request redock:', e);
	}
	await closeThisWindow(playlist, false);
}

export async function closeThisWindow(playlist: PlaylistStore, save = true): Promise<void> {
	// A window that keeps the playlist stays open while its save is refused: closed, its edits
	// would be gone, the main window showing the saved list from before them.
	if (save && !(await playlist.saveToStorage({ toldAnew: true }))) return;
	try {
		await currentWindow().close();
	} catch (e) {
		console.error('Failed to close detached window:', e);
	}
}
