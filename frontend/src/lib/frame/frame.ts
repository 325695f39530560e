// The main window's layout: the player on top, the playlist below, a tab bar, and at most
// one docked panel. The window is frameless and sized to its content, so the layout also
// decides the native window's size and keeps it on its monitor. Everything here is in
// logical pixels; what the shell reports in physical pixels is divided by the scale first.
import { get, writable, type Readable, type Writable } from 'svelte/store';
import { pushBackHandler } from '$lib/shared/backStack';
import { inDesktopWindow, safeSetItem } from '$lib/shared/ipc';
import { currentWindow } from '$lib/shared/window';
import { parseRowHeight } from '$lib/playlist/playlistView';

export type DockPanel = 'queue' | 'library' | 'lyrics' | 'statistics' | 'radio' | 'forYou' | 'database' | 'settings';
export type PanelId = DockPanel | 'playlist';

/** The tab bar's order. */
export const DOCK_PANELS: readonly DockPanel[] = ['queue', 'library', 'lyrics', 'statistics', 'radio', 'forYou', 'database', 'settings'];

export const PANEL_DEFAULT_HEIGHTS: Readonly<Record<DockPanel, number>> = {
	settings: 350,
	library: 400,
	radio: 400,
	statistics: 350,
	forYou: 400,
	database: 400,
	lyrics: 300,
	queue: 250
};

export const MIN_WIDTH = 275;
export const MAX_WIDTH = 1200;
/** Below this a dragged width snaps to the narrow layout. */
const SNAP_BELOW = 295;
export const MINI_SIZE = { width: 320, height: 80 } as const;
/** The bar that stands in for a hidden playlist. */
export const HIDDEN_PLAYLIST_BAR = 28;
/** Kept free above the monitor's bottom edge (task bars, docks). */
const BOTTOM_RESERVE = 80;
const TOP_MARGIN = 8;
/** The padding under the playlist's bottom splitter. */
const GAP = 6;
/** The player's height when its content cannot be measured; it never gets less than its content. */
export const PLAYER_MIN_HEIGHT = 240;
/** The playlist's least height beside a docked panel. */
const PLAYLIST_MIN_HEIGHT = 120;
/** Rows the playlist keeps in view beside a docked panel; with fewer it is no list to choose from. */
export const PLAYLIST_LEAST_ROWS = 5;
/** The playlist's header, column heads and footer when they cannot be measured. */
const PLAYLIST_CHROME = 90;
/** A docked panel's least height beside the playlist; below it the panel takes the playlist's place. */
export const PANEL_LEAST_HEIGHT = 200;

const KEY_WIDTH = 'mavelin_window_width';
const KEY_PLAYER = 'mavelin_splitter_height';
const KEY_PLAYLIST = 'mavelin_playlist_height';
const panelKey = (p: DockPanel) => `mavelin_panel_${p}_height`;

export interface FrameLayout {
	windowWidth: number;
	playerHeight: number;
	playlistHeight: number;
	dockedTab: DockPanel | null;
	panelHeights: Record<DockPanel, number>;
	/** The playlist height when the first tab opened; restored when the tabs close. */
	savedPlaylistHeight: number;
	/** The player height when the first tab opened; a panel may take from it, closing gives it back. */
	savedPlayerHeight: number;
	playlistVisible: boolean;
	/** The window has no room for both: the docked panel stands in the playlist's place (not stored). */
	playlistYields: boolean;
	miniMode: boolean;
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
const g = globalThis as any;

function readInt(key: string): number | null {
	let text: string | null = null;
	try {
		text = g.localStorage?.getItem(key) ?? null;
	} catch {
		return null;
	}
	if (text === null || !/^-?\d+$/.test(text.trim())) return null;
	return Number(text.trim());
}

/** A stored width counts only inside the allowed range. */
export function storedWidth(value: number | null): number | null {
	return value !== null && value >= MIN_WIDTH && value <= MAX_WIDTH ? value : null;
}

/** Whether a player height was stored (otherwise the player view's own height is taken). */
export const hasStoredPlayerHeight = () => readInt(KEY_PLAYER) !== null;

export function initialLayout(): FrameLayout {
	const panelHeights = { ...PANEL_DEFAULT_HEIGHTS };
	for (const p of DOCK_PANELS) {
		const v = readInt(panelKey(p));
		if (v !== null && v >= 120) panelHeights[p] = v;
	}
	const player = readInt(KEY_PLAYER);
	const playlist = readInt(KEY_PLAYLIST);
	const playlistHeight = playlist !== null ? Math.max(100, playlist) : 300;
	return {
		windowWidth: 880,
		playerHeight: player !== null ? Math.max(150, player) : 270,
		playlistHeight,
		dockedTab: null,
		panelHeights,
		savedPlaylistHeight: 300,
		savedPlayerHeight: player !== null ? Math.max(150, player) : 270,
		playlistVisible: true,
		playlistYields: false,
		miniMode: false
	};
}

// ---------------------------------------------------------------- arithmetic

/** The width an edge drag gives: inside 275..1200, and just above the minimum snaps to it. */
export function clampWidth(width: number): number {
	const w = Math.min(MAX_WIDTH, Math.max(MIN_WIDTH, Math.round(width)));
	return w < SNAP_BELOW ? MIN_WIDTH : w;
}

export interface Measures {
	/** The first splitter's height. */
	splitter: number;
	tabBar: number;
	/** The player's content (every control, down to the VOL/BAL/PRE row), when measured. */
	player?: number;
	/** The playlist area's height with PLAYLIST_LEAST_ROWS rows in view, when measured. */
	playlistRows?: number;
}

/** The monitor in logical pixels; null when the shell knows none; 'unreadable' when asking failed. */
export type MonitorArea = { top: number; height: number; left?: number; width?: number } | null | 'unreadable';

export interface SizePlan {
	height: number;
	/** A new window top, when the window has to move up to fit. */
	moveTo?: number;
	playerHeight: number;
	playlistHeight: number;
	panelHeight: number;
	/** The docked panel takes the playlist's place (see FrameLayout). */
	playlistYields: boolean;
}

const playlistTerm = (l: FrameLayout) => (l.playlistVisible ? l.playlistHeight : HIDDEN_PLAYLIST_BAR);
/** What the playlist takes of the window as laid out now: nothing where the docked panel stands in its place. */
const shownPlaylist = (l: FrameLayout) => (l.playlistYields && l.dockedTab && l.playlistVisible ? 0 : playlistTerm(l));

/**
 * The window height for the layout. "keep" (with a docked tab) keeps `windowHeight` and
 * gives the rest to the panel; "grow" fits the layout to the space below the window's top
 * on its monitor, moving the window up when it would not fit.
 */
export function planWindowSize(
	l: FrameLayout,
	mode: 'grow' | 'keep',
	m: Measures,
	at: { top: number; windowHeight: number; monitor: MonitorArea; screenAvailHeight?: number; available?: number }
): SizePlan {
	const fixed = m.splitter + GAP + m.tabBar;
	const tab = l.dockedTab;
	if (mode === 'keep' && tab) {
		const panel = Math.max(100, at.windowHeight - (l.playerHeight + shownPlaylist(l) + fixed));
		return { height: at.windowHeight, playerHeight: l.playerHeight, playlistHeight: l.playlistHeight, panelHeight: panel, playlistYields: l.playlistYields };
	}
	const storedTab = tab ? l.panelHeights[tab] : 0;
	let available: number;
	let moveTo: number | undefined;
	if (at.available !== undefined) {
		available = at.available;
	} else if (at.monitor === 'unreadable') {
		available = (at.screenAvailHeight ?? 800) - 24;
	} else if (at.monitor === null) {
		available = 600;
	} else {
		const usableBottom = at.monitor.top + at.monitor.height - BOTTOM_RESERVE;
		available = Math.max(200, usableBottom - at.top);
		const wanted = l.playerHeight + playlistTerm(l) + fixed + storedTab;
		if (wanted > available && at.top > at.monitor.top + TOP_MARGIN) {
			const top = Math.max(at.monitor.top + TOP_MARGIN, usableBottom - wanted);
			if (top < at.top) {
				moveTo = top;
				available = Math.max(200, usableBottom - top);
			}
		}
	}
	const playerMin = Math.max(200, m.player || PLAYER_MIN_HEIGHT);
	const least = playerMin + PLAYLIST_MIN_HEIGHT;
	available = Math.max(available, least + m.splitter + GAP + m.tabBar + (tab ? 100 : 0));

	let space = available - fixed;
	let panel = 0;
	// Beside a docked panel the playlist keeps its least rows in view; when the panel would then
	// be too low to use, the panel takes the playlist's place instead of both being squeezed.
	const playlistLeast = Math.max(PLAYLIST_MIN_HEIGHT, m.playlistRows ?? PLAYLIST_CHROME + PLAYLIST_LEAST_ROWS * 22);
	const yields = Boolean(tab) && l.playlistVisible && space - playerMin - playlistLeast < Math.min(storedTab, PANEL_LEAST_HEIGHT);
	if (yields) {
		const player = Math.max(playerMin, Math.min(l.playerHeight, space - PANEL_LEAST_HEIGHT));
		panel = Math.max(100, Math.min(storedTab, space - player));
		return { height: player + fixed + panel, moveTo, playerHeight: player, playlistHeight: l.playlistHeight, panelHeight: panel, playlistYields: true };
	}
	if (tab) {
		panel = Math.max(100, Math.min(storedTab, Math.max(0, space - (l.playlistVisible ? playerMin + playlistLeast : least))));
		space -= panel;
	}
	// The player grows past its content only as far as the playlist keeps its least beside a panel.
	const playlistFloor = tab && l.playlistVisible ? playlistLeast : PLAYLIST_MIN_HEIGHT;
	const player = Math.max(playerMin, Math.min(l.playerHeight, Math.max(playerMin, space - playlistFloor)));
	space -= player;
	const playlist = l.playlistVisible ? Math.max(120, Math.min(l.playlistHeight, space)) : l.playlistHeight;
	const height = player + (l.playlistVisible ? playlist : HIDDEN_PLAYLIST_BAR) + fixed + panel;
	return { height, moveTo, playerHeight: player, playlistHeight: playlist, panelHeight: panel, playlistYields: false };
}

// ---------------------------------------------------------------- the window's layout

export const frame: Writable<FrameLayout> = writable(initialLayout());
const patch = (p: Partial<FrameLayout>) => frame.update((l) => ({ ...l, ...p }));

let isMainWindow = true;
/** Detached panel windows keep their own size: only the main window is laid out here. */
export function setMainWindow(main: boolean): void {
	isMainWindow = main;
}

const sizesWindow = () => isMainWindow && inDesktopWindow() && !get(frame).miniMode;

function measure(): Measures {
	const doc = g.document;
	const splitter = doc?.querySelector?.('.splitter')?.getBoundingClientRect?.().height;
	const tabBar = doc?.querySelector?.('.tab-bar')?.getBoundingClientRect?.().height;
	const player = doc?.querySelector?.('.player-window')?.scrollHeight;
	return {
		splitter: splitter || 6,
		tabBar: tabBar || 32,
		player: typeof player === 'number' && player > 0 ? player : undefined,
		playlistRows: playlistWithRows(doc)
	};
}

/** The playlist area's height less its list, plus the least rows at the list's row height. */
function playlistWithRows(doc: Document | undefined): number | undefined {
	const area = doc?.querySelector?.('.playlist-area');
	const list = area?.querySelector?.('.rows');
	if (!area || !list || typeof g.getComputedStyle !== 'function') return undefined;
	const chrome = area.getBoundingClientRect().height - list.getBoundingClientRect().height;
	const rowH = parseRowHeight(g.getComputedStyle(list).getPropertyValue('--row-h'));
	return chrome > 0 ? Math.ceil(chrome + PLAYLIST_LEAST_ROWS * rowH) : undefined;
}

async function monitorArea(scale: number): Promise<MonitorArea> {
	try {
		const m = await currentWindow().currentMonitor();
		if (!m) return null;
		const s = m.scaleFactor || scale;
		return { top: m.position.y / s, height: m.size.height / s, left: m.position.x / s, width: m.size.width / s };
	} catch (e) {
		console.warn('[window] monitor could not be read:', e);
		return 'unreadable';
	}
}

/** The window's left edge moved so that `width` lies within the monitor's width, as far as it can. */
function leftOnMonitor(x: number, width: number, monitor: MonitorArea): number {
	if (!monitor || monitor === 'unreadable' || monitor.left === undefined || !monitor.width) return x;
	const right = monitor.left + monitor.width;
	return Math.max(monitor.left, Math.min(x, right - width));
}

/**
 * The window's top moved down onto the monitor when it lies above it: a window left on a
 * monitor above this one (since unplugged) or parked over the top edge would otherwise keep
 * its title row, and the player's controls with it, out of reach.
 */
function topOnMonitor(y: number, monitor: MonitorArea): number {
	if (!monitor || monitor === 'unreadable') return y;
	return Math.max(monitor.top, y);
}

/** The width, no wider than the monitor (and never below the narrow layout). */
function widthOnMonitor(width: number, monitor: MonitorArea): number {
	if (!monitor || monitor === 'unreadable' || !monitor.width) return width;
	return Math.max(MIN_WIDTH, Math.min(width, Math.floor(monitor.width)));
}

/**
 * Sizes the native window to the layout (main desktop window only). `onScreen` also moves
 * the window onto its monitor (sideways, and down where its top is above it) and narrows it
 * to the monitor's width, for a size the
 * user did not drag the window to (the start, leaving mini mode).
 */
export async function updateWindowSize(mode: 'grow' | 'keep' = 'grow', onScreen = false): Promise<void> {
	const l = get(frame);
	if (!sizesWindow()) {
		// The mini player fills the main window: its 80 pixels are not the full layout's space,
		// which is fitted anew when the full player comes back.
		if (isMainWindow && inDesktopWindow()) return;
		// Without a native window the page's viewport is the space: the layout is fitted into
		// it, so a docked panel lies inside the page and the player keeps every control.
		const viewport = Number(g.innerHeight);
		const m = measure();
		// The docked panel's own splitter sits above it, inside the page.
		const room = viewport - (l.dockedTab ? m.splitter : 0);
		const p = planWindowSize(l, 'grow', m, {
			top: 0,
			windowHeight: 0,
			monitor: null,
			available: Number.isFinite(viewport) && viewport > 0 ? room : undefined
		});
		const next: Partial<FrameLayout> = { playerHeight: p.playerHeight, playlistHeight: p.playlistHeight, playlistYields: p.playlistYields };
		if (l.dockedTab) next.panelHeights = { ...l.panelHeights, [l.dockedTab]: p.panelHeight };
		// In a browser's page there is no window to widen either: the views take the page's
		// width, or a narrow or zoomed page would cut off the player's right-hand controls. A
		// desktop window keeps its width for the full player while it shows the mini one.
		const across = Number(g.innerWidth);
		if (!inDesktopWindow() && Number.isFinite(across) && across > 0)
			next.windowWidth = Math.min(MAX_WIDTH, Math.max(MIN_WIDTH, Math.round(across)));
		patch(next);
		return;
	}
	const win = currentWindow();
	try {
		const scale = (await win.scaleFactor()) || 1;
		const [pos, inner, monitor] = await Promise.all([win.outerPosition(), win.innerSize(), monitorArea(scale)]);
		const top = onScreen ? topOnMonitor(pos.y / scale, monitor) : pos.y / scale;
		const plan = planWindowSize(l, mode, measure(), {
			top,
			windowHeight: inner.height / scale,
			monitor,
			screenAvailHeight: g.screen?.availHeight
		});
		const now = get(frame);
		const next: Partial<FrameLayout> = { playerHeight: plan.playerHeight, playlistHeight: plan.playlistHeight, playlistYields: plan.playlistYields };
		if (now.dockedTab) next.panelHeights = { ...now.panelHeights, [now.dockedTab]: plan.panelHeight };
		// A width kept from a wider monitor (since unplugged) is narrowed to this one for now;
		// the stored width stays for when that monitor is back.
		const width = onScreen ? widthOnMonitor(now.windowWidth, monitor) : now.windowWidth;
		if (width !== now.windowWidth) next.windowWidth = width;
		patch(next);
		// The mini player may have taken the window while the window was being read: its
		// size stands, and leaving it fits the layout anew.
		if (!sizesWindow()) return;
		const left = pos.x / scale;
		const x = onScreen ? leftOnMonitor(left, width, monitor) : left;
		const y = plan.moveTo ?? top;
		if (x !== left || y !== pos.y / scale) await win.setPosition({ x, y });
		if (!sizesWindow()) return;
		await win.setSize({ width, height: Math.round(plan.height) });
	} catch (e) {
		console.error('Failed to size the window:', e);
	}
}

/**
 * Takes a resize of the main window: the page's own matches the layout and changes nothing; one
 * from outside (the window manager, the user, another program) becomes the layout, with the
 * height's change going to the docked panel, else the playlist, else the player area, and is
 * stored so that the next start opens at that size. A late report of an earlier size is undone
 * by the report of the size that follows it.
 */
export function followWindow(width: number, height: number): void {
	if (!Number.isFinite(width) || !Number.isFinite(height) || width <= 0 || height <= 0) return;
	// The mini player's size may still be reported while the full layout comes back.
	if (leavingMini) return;
	if (!sizesWindow()) return;
	const l = get(frame);
	const m = measure();
	const tab = l.dockedTab;
	const laidOut = l.playerHeight + m.splitter + shownPlaylist(l) + GAP + m.tabBar + (tab ? l.panelHeights[tab] : 0);
	const change = Math.round(height - laidOut);
	const widthNow = Math.min(MAX_WIDTH, Math.max(MIN_WIDTH, Math.round(width)));
	if (change === 0 && widthNow === l.windowWidth) return;
	const next: Partial<FrameLayout> = { windowWidth: widthNow };
	if (tab) next.panelHeights = { ...l.panelHeights, [tab]: Math.max(100, l.panelHeights[tab] + change) };
	else if (l.playlistVisible) next.playlistHeight = Math.max(100, l.playlistHeight + change);
	else next.playerHeight = Math.max(150, l.playerHeight + change);
	patch(next);
	storeWidth();
	if (tab) storePanelHeight(tab);
	else if (l.playlistVisible) storePlaylistHeight();
	else storePlayerHeight();
}

let leavingMini = false;
let sizing = false;
let sizeAgain = false;
/** Recomputes at most once per display frame; a request during a recompute runs once more after it. */
export function requestWindowSize(): void {
	if (sizing) {
		sizeAgain = true;
		return;
	}
	sizing = true;
	const raf: (cb: () => void) => void = g.requestAnimationFrame ?? ((cb: () => void) => setTimeout(cb, 16));
	raf(() => {
		void updateWindowSize('grow').finally(() => {
			sizing = false;
			if (sizeAgain) {
				sizeAgain = false;
				requestWindowSize();
			}
		});
	});
}

// ---------------------------------------------------------------- persistence

export function storeWidth(): void {
	safeSetItem(KEY_WIDTH, String(get(frame).windowWidth));
}
export function storePlayerHeight(): void {
	safeSetItem(KEY_PLAYER, String(Math.round(get(frame).playerHeight)));
}
export function storePlaylistHeight(): void {
	safeSetItem(KEY_PLAYLIST, String(Math.round(get(frame).playlistHeight)));
}
export function storePanelHeight(panel: DockPanel): void {
	safeSetItem(panelKey(panel), String(Math.round(get(frame).panelHeights[panel])));
}

/** The stored width, when it is an integer in 275..1200. */
export function restoreWidth(): void {
	const w = storedWidth(readInt(KEY_WIDTH));
	if (w !== null) patch({ windowWidth: w });
}

// ---------------------------------------------------------------- tabs and modes

export const isDockPanel = (id: string): id is DockPanel => (DOCK_PANELS as readonly string[]).includes(id);

/** Brings a panel's own window to the front, answering whether it has one; replaced by the root. */
let focusOwnWindow: (id: DockPanel) => Promise<boolean> = () => Promise.resolve(false);
export function setPanelWindowFocus(fn: (id: DockPanel) => Promise<boolean>): void {
	focusOwnWindow = fn;
}

/**
 * Docks a panel, switches to it, or — for the docked one or "playlist" — closes the tab. A
 * panel that has a window of its own is brought to the front there instead: docked as well,
 * it would be shown and edited in two places at once, and what was typed in one copy would be
 * lost to the other.
 */
export async function openTab(id: PanelId): Promise<void> {
	const l = get(frame);
	if (id === 'playlist' || l.dockedTab === id) return closeTab();
	if (await focusOwnWindow(id)) return;
	return dockTab(id);
}

/** Makes the panel the docked tab, also where its own window is still open (it is about to close). */
export function dockTab(id: DockPanel): Promise<void> {
	const l = get(frame);
	if (l.dockedTab === id) return Promise.resolve();
	if (l.dockedTab === null) {
		patch({ dockedTab: id, savedPlaylistHeight: l.playlistHeight, savedPlayerHeight: l.playerHeight });
		return updateWindowSize('grow');
	}
	patch({ dockedTab: id });
	return updateWindowSize('keep');
}

export function closeTab(): Promise<void> {
	const l = get(frame);
	if (l.dockedTab === null) return Promise.resolve();
	patch({ dockedTab: null, playlistYields: false, playlistHeight: l.savedPlaylistHeight, playerHeight: Math.max(l.playerHeight, l.savedPlayerHeight) });
	return updateWindowSize('grow');
}

/**
 * Keeps a back-stack entry that runs `close` while a panel is docked. It is taken when a panel
 * docks and dropped when none is: the layout changes with every resize (a turn of the phone,
 * the keyboard coming up) and with a switch to another panel, and an entry taken anew each
 * time went above the sheets and dialogs opened since, so the back action closed the panel
 * behind them and left them open. The result drops the entry and stops following.
 */
export function backClosesDockedTab(close: () => void, layout: Readable<FrameLayout> = frame): () => void {
	let drop: (() => void) | null = null;
	const stop = layout.subscribe((l) => {
		if (l.dockedTab !== null && !drop) drop = pushBackHandler(() => close());
		else if (l.dockedTab === null && drop) {
			drop();
			drop = null;
		}
	});
	return () => {
		stop();
		drop?.();
		drop = null;
	};
}

/** Closes the docked tab and gives its space to the playlist; the window keeps its size. */
export function closeTabKeepingSize(): void {
	const l = get(frame);
	if (l.dockedTab === null) return;
	// The player first gets back what the panel took from it; the playlist the rest.
	const player = Math.max(l.playerHeight, l.savedPlayerHeight);
	patch({ dockedTab: null, playlistYields: false, playerHeight: player, playlistHeight: l.playlistHeight + l.panelHeights[l.dockedTab] + GAP - (player - l.playerHeight) });
}

/** Waits for the full layout to render, as Svelte's tick; replaced by the root. */
let afterRender: () => Promise<void> = () => Promise.resolve();
export function setAfterRender(fn: () => Promise<void>): void {
	afterRender = fn;
}

/**
 * Grows the player area, and the window with it, to the player view's own height `natural`
 * where that is taller: the area has a fixed height and cuts off what does not fit (the
 * sliders under a roomier density or a larger font). A smaller player keeps the area.
 */
export async function growPlayerTo(natural: number, onScreen = false): Promise<void> {
	if (!(natural > get(frame).playerHeight)) return;
	patch({ playerHeight: natural });
	await updateWindowSize('grow', onScreen);
}

export async function setMiniMode(on: boolean): Promise<void> {
	if (get(frame).miniMode === on) return;
	patch({ miniMode: on });
	if (on) {
		if (isMainWindow && inDesktopWindow())
			await currentWindow().setSize({ ...MINI_SIZE }).catch((e) => console.error('Failed to size the window:', e));
		return;
	}
	// The expanded layout is fitted below the window's current top on its own monitor, in
	// logical pixels throughout: when it does not fit there, the window moves up, and where
	// the full width would reach past the monitor's side (the mini player parked in the
	// right corner), it moves in.
	leavingMini = true;
	try {
		await afterRender();
		await updateWindowSize('grow', true);
	} finally {
		leavingMini = false;
	}
}

export const toggleMiniMode = () => setMiniMode(!get(frame).miniMode);

export function setPlaylistVisible(visible: boolean): Promise<void> {
	patch({ playlistVisible: visible });
	return updateWindowSize('grow');
}

export const setLayout = patch;
