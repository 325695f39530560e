// The shell's windows as the page sees them, and the shell's dialog, global-shortcut and
// opener services. Everything goes through callShell and listen of the bridge: there is
// no second road to the shell.
//
// Units: sizes and positions handed to the shell are logical pixels; what the shell
// reports (outer position and size, inner size, resize and drop positions, the monitor)
// is physical pixels, to be divided by the scale factor.
//
// The window events reach every window and name the window they concern in their
// `label`; each helper below passes on only those of its own window.
import { callShell, inDesktopWindow, listen, type UnlistenFn } from './ipc';

export interface LogicalSize {
	width: number;
	height: number;
}
export interface LogicalPosition {
	x: number;
	y: number;
}
export interface PhysicalSize {
	width: number;
	height: number;
}
export interface PhysicalPosition {
	x: number;
	y: number;
}

export interface Monitor {
	name: string | null;
	position: PhysicalPosition;
	size: PhysicalSize;
	scaleFactor: number;
}

/** Files dragged onto the window from another program (position: physical, of the content). */
export type DragDropEvent =
	| { type: 'enter'; paths: string[]; position: PhysicalPosition }
	| { type: 'over'; position: PhysicalPosition }
	| { type: 'drop'; paths: string[]; position: PhysicalPosition }
	| { type: 'leave' };

/** What the page may ask of a new web-view window; the shell fills in the rest. */
export interface WebviewWindowOptions {
	/** A page of the application ("/?panel=queue"); "/" when not given. */
	url?: string;
	title?: string;
	/** Logical pixels; 800 × 600 when not given. */
	width?: number;
	height?: number;
	/** Logical pixels; both or neither. */
	x?: number;
	y?: number;
	center?: boolean;
	/** The system frame. */
	decorations?: boolean;
	resizable?: boolean;
	visible?: boolean;
	focus?: boolean;
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
const g = globalThis as any;

/** A browser page has no window of its own label; it plays the main window's part. */
function ownLabel(): string {
	const label = g.__mavelinWindow?.label;
	return typeof label === 'string' && label !== '' ? label : 'main';
}

function withLabel<T extends { label?: unknown }>(label: string, handler: (payload: T) => void) {
	return (e: { payload: T }) => {
		if (e.payload && e.payload.label === label) handler(e.payload);
	};
}

/**
 * One window of the application, by label. The operations act on that window; they
 * reject with the shell's error text, e.g. when no window has the label (any more).
 */
export class ShellWindow {
	readonly label: string;
	/** Undefined for the calling window: the shell then acts on the caller itself. */
	readonly #target: string | undefined;

	constructor(label: string, own = false) {
		this.label = label;
		this.#target = own ? undefined : label;
	}

	#op<T>(operation: string, args?: Record<string, unknown>): Promise<T> {
		return callShell<T>(operation, args, this.#target);
	}

	/** Moves the window with the pointer whose button is down (a title-bar press). */
	startDragging(): Promise<void> {
		return this.#op('window:start_dragging');
	}

	setSize(size: LogicalSize): Promise<void> {
		return this.#op('window:set_size', { width: size.width, height: size.height });
	}

	setPosition(position: LogicalPosition): Promise<void> {
		return this.#op('window:set_position', { x: position.x, y: position.y });
	}

	/** The frame's top-left corner. */
	outerPosition(): Promise<PhysicalPosition> {
		return this.#op('window:outer_position');
	}

	/** The size with the frame. */
	outerSize(): Promise<PhysicalSize> {
		return this.#op('window:outer_size');
	}

	/** The size of the content. */
	innerSize(): Promise<PhysicalSize> {
		return this.#op('window:inner_size');
	}

	/** Physical pixels per logical pixel. */
	scaleFactor(): Promise<number> {
		return this.#op('window:scale_factor');
	}

	isMinimized(): Promise<boolean> {
		return this.#op('window:is_minimized');
	}

	/** Brings the window to the front; a hidden window stays hidden. */
	setFocus(): Promise<void> {
		return this.#op('window:set_focus');
	}

	/**
	 * As the frame's close button: the page is asked (see onBeforeClose), then the close
	 * request is announced and the window goes.
	 */
	close(): Promise<void> {
		return this.#op('window:close');
	}

	/** The monitor the window is on; null where the shell knows none. */
	currentMonitor(): Promise<Monitor | null> {
		return this.#op('window:current_monitor');
	}

	/**
	 * Told when the window is about to close (frame button, close()). The close is not
	 * held up: the window goes once the handlers have run.
	 */
	onCloseRequested(handler: () => void): Promise<UnlistenFn> {
		return listen<{ label?: string }>('window:close-requested', withLabel(this.label, () => handler()));
	}

	onFocusChanged(handler: (focused: boolean) => void): Promise<UnlistenFn> {
		return listen<{ label?: string; focused?: boolean }>(
			'window:focus-changed',
			withLabel(this.label, (p) => handler(p.focused === true))
		);
	}

	/** The new content size, physical. */
	onResized(handler: (size: PhysicalSize) => void): Promise<UnlistenFn> {
		return listen<{ label?: string; width: number; height: number }>(
			'window:resized',
			withLabel(this.label, (p) => handler({ width: p.width, height: p.height }))
		);
	}

	/** Files from other programs dragged over and dropped onto the window. */
	async onDragDrop(handler: (event: DragDropEvent) => void): Promise<UnlistenFn> {
		type Payload = { label?: string; paths?: string[]; position?: PhysicalPosition };
		const on = (kind: DragDropEvent['type'], make: (p: Payload) => DragDropEvent) =>
			listen<Payload>(`window:drag-${kind}`, withLabel(this.label, (p) => handler(make(p))));
		const stops = await Promise.all([
			on('enter', (p) => ({ type: 'enter', paths: p.paths ?? [], position: p.position ?? { x: 0, y: 0 } })),
			on('over', (p) => ({ type: 'over', position: p.position ?? { x: 0, y: 0 } })),
			on('drop', (p) => ({ type: 'drop', paths: p.paths ?? [], position: p.position ?? { x: 0, y: 0 } })),
			on('leave', () => ({ type: 'leave' }))
		]);
		return () => stops.forEach((stop) => stop());
	}
}

/**
 * What this page does before its window closes (the frame's button, close()): the shell
 * waits for the promise, and the window stays open when it gives false. One per page; a
 * later one replaces it. The stop returned takes it away.
 */
export function onBeforeClose(handler: () => Promise<boolean>): () => void {
	g.__mavelinBeforeClose = handler;
	return () => {
		if (g.__mavelinBeforeClose === handler) delete g.__mavelinBeforeClose;
	};
}

let current: ShellWindow | null = null;

/** The window this page runs in. */
export function currentWindow(): ShellWindow {
	if (!current) current = new ShellWindow(ownLabel(), true);
	return current;
}

/** The labels of the open windows, as handles. */
export async function getAllWindows(): Promise<ShellWindow[]> {
	const labels = await callShell<string[]>('window:get_all_windows');
	const own = ownLabel();
	return labels.map((label) => (label === own ? currentWindow() : new ShellWindow(label)));
}

/**
 * Told of every window about to close, by its label: for a page that must not miss the close
 * of a window it holds no handle of yet.
 */
export function onAnyCloseRequested(handler: (label: string) => void): Promise<UnlistenFn> {
	return listen<{ label?: unknown }>('window:close-requested', (e) => {
		if (typeof e.payload?.label === 'string') handler(e.payload.label);
	});
}

/**
 * Opens a new web-view window. Resolves once the shell has created it; rejects with the
 * shell's text when it could not (a taken or malformed label, an address outside the
 * application).
 */
export async function createWebviewWindow(label: string, options: WebviewWindowOptions = {}): Promise<ShellWindow> {
	const created = await callShell<{ label: string }>('webview:create_webview_window', { ...options, label });
	return new ShellWindow(created?.label ?? label);
}

// ---------------------------------------------------------------- file dialogs

export interface DialogFilter {
	name: string;
	/** Without dots; "*" for every file. */
	extensions: string[];
}

export interface OpenDialogOptions {
	title?: string;
	filters?: DialogFilter[];
	/** A folder to start in or a file to select. */
	defaultPath?: string;
	directory?: boolean;
	multiple?: boolean;
}

export interface SaveDialogOptions {
	title?: string;
	filters?: DialogFilter[];
	/** A folder, a file, or just a name to propose. */
	defaultPath?: string;
}

function openDialog(options: OpenDialogOptions & { multiple: true }): Promise<string[] | null>;
function openDialog(options?: OpenDialogOptions): Promise<string | string[] | null>;
function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
	return callShell('dialog:open', { ...options });
}

/** The native file dialogs, modal to the calling window. Null when cancelled. */
export const dialog = {
	/** One path; a list with `multiple`. */
	open: openDialog,
	save(options: SaveDialogOptions = {}): Promise<string | null> {
		return callShell('dialog:save', { ...options });
	}
};

// ---------------------------------------------------------------- global shortcuts

export interface ShortcutEvent {
	/** As it was registered ("MediaPlayPause", "Alt+Up"). */
	shortcut: string;
	state: 'Pressed';
}
export type ShortcutHandler = (event: ShortcutEvent) => void;

const shortcutHandlers = new Map<string, ShortcutHandler>();
let pressedListener: Promise<UnlistenFn> | null = null;

function listenPressed(): Promise<UnlistenFn> {
	if (!pressedListener) {
		pressedListener = listen<ShortcutEvent>('global-shortcut:pressed', (e) => {
			const handler = e.payload && shortcutHandlers.get(e.payload.shortcut);
			if (handler) handler({ shortcut: e.payload.shortcut, state: 'Pressed' });
		});
	}
	return pressedListener;
}

/** System-wide shortcuts, in the shell's accelerator form ("MediaTrackNext", "Alt+Up"). */
export const globalShortcut = {
	/**
	 * Registers the shortcuts; `handler` runs on each press. A refusal (unknown key, taken
	 * by another program, already registered) rejects with the shell's text; the shortcuts
	 * before the refused one in the list stay registered.
	 */
	async register(shortcuts: string | string[], handler: ShortcutHandler): Promise<void> {
		const list = typeof shortcuts === 'string' ? [shortcuts] : [...shortcuts];
		// Listening first: a press right after the grab is not lost.
		await listenPressed();
		for (const s of list) shortcutHandlers.set(s, handler);
		await callShell('global-shortcut:register', { shortcuts: list });
	},

	/** Releases every shortcut this program holds. */
	async unregisterAll(): Promise<void> {
		await callShell('global-shortcut:unregister_all');
		shortcutHandlers.clear();
		const stop = pressedListener;
		pressedListener = null;
		if (stop) (await stop)();
	}
};

// ---------------------------------------------------------------- opener

// What the shell's opener lets through; a browser page checks it itself (see openInTab).
const OPENED_SCHEMES = new Set(['http:', 'https:', 'mailto:', 'tel:']);

/**
 * A page in a browser on loopback has no shell that starts programs, but it runs in the
 * user's own browser on this machine: a new tab there is where the shell would have sent
 * the address. The shell's address check does not see this road, so it is made here.
 */
function openInTab(url: string): Promise<void> {
	let scheme = '';
	try {
		scheme = new URL(url).protocol;
	} catch {
		// not an address at all: refused below
	}
	if (!OPENED_SCHEMES.has(scheme)) return Promise.reject(`opener:open_url not allowed for the address ${url}`);
	const tab = (g.open as ((url: string, target: string) => { opener: unknown } | null) | undefined)?.(url, '_blank');
	// Null: the browser's pop-up blocker kept it (the click lay too far back).
	if (!tab) return Promise.reject(`opener:open_url: the browser did not open a tab for ${url}`);
	// The page opened there must not reach back into ours.
	try {
		tab.opener = null;
	} catch {
		// a tab of another origin may refuse even that; it has no hold on us then either
	}
	return Promise.resolve();
}

/** The system's handlers, started by the shell. */
export const opener = {
	/**
	 * A web, mail or phone address in the system's program (in a browser page: a new tab of
	 * that browser); other addresses are refused.
	 */
	openUrl(url: string): Promise<void> {
		if (!inDesktopWindow()) return openInTab(url);
		return callShell('opener:open_url', { url });
	},
	/** Shows a file (absolute path) selected in the file manager. */
	revealItemInDir(path: string): Promise<void> {
		return callShell('opener:reveal_item_in_dir', { path });
	}
};
