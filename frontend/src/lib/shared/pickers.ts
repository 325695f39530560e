// Choosing folders and files. The desktop window uses the shell's native dialogs; a mobile
// platform, and a browser on loopback (which has no native dialogs), use the in-app
// FilePickerDialog, which browses storage through the back end. Each function resolves
// with the choice, or null when the user cancelled.
import { writable, get, type Readable } from 'svelte/store';
import { translate, translateBackend } from './i18n';
import { errorText, inDesktopWindow, safeSetItem } from './ipc';
import { isMobile } from './platform';
import { currentStorageStatus } from './storageAccess';
import { toast } from './toast';
import { dialog as shellDialog, type DialogFilter } from './window';

/** The filters as the native dialog lists them: their names are German texts, shown translated. */
const shownFilters = (filters?: DialogFilter[]): DialogFilter[] | undefined => filters?.map((f) => ({ ...f, name: translate(f.name) }));

export type PickMode = 'folder' | 'files' | 'file' | 'save';

export interface PickRequest {
	mode: PickMode;
	/** German; translated by the dialog. */
	title: string;
	/** Without dots, lower case. */
	extensions?: string[];
	/** Files mode: the current folder may be answered as a whole. */
	allowFolder?: boolean;
	/** Save mode: the name proposed. */
	defaultName?: string;
	resolve: (paths: string[] | null, asFolder: boolean) => void;
}

const request = writable<PickRequest | null>(null);
/** The in-app pick under way, or none. */
export const pickRequest: Readable<PickRequest | null> = { subscribe: request.subscribe };

/** Answers the pick under way (if any) and closes it; `asFolder` marks a folder to add whole. */
export function resolvePick(paths: string[] | null, asFolder = false): void {
	const current = get(request);
	if (!current) return;
	request.set(null);
	current.resolve(paths, asFolder);
}

interface Picked {
	paths: string[] | null;
	asFolder: boolean;
}

/**
 * Shows the in-app picker. One pick is shown at a time: a pick still open when a new one
 * comes is answered "cancelled", so its caller does not wait for ever.
 */
function pickInApp(r: Omit<PickRequest, 'resolve'>): Promise<Picked> {
	return new Promise<Picked>((resolve) => {
		const older = get(request);
		request.set({ ...r, resolve: (paths, asFolder) => resolve({ paths, asFolder }) });
		older?.resolve(null, false);
	});
}

/** Where the pickers start: a mobile platform, or a page without the shell's dialogs. */
function inApp(): boolean {
	return isMobile() || !inDesktopWindow();
}

// ---------------------------------------------------------------- the last folder per kind

const DIR_KEY_PREFIX = 'mavelin_picker_dir_';

/** Pickers of one kind start where the last one of that kind ended. */
export function pickerKind(r: Pick<PickRequest, 'mode' | 'extensions'>): string {
	if (r.mode === 'save') return 'save';
	if (r.mode === 'file') return `file:${(r.extensions ?? []).join(',')}`;
	return 'music';
}

export function loadPickerDir(kind: string): string | null {
	try {
		const v = globalThis.localStorage?.getItem(DIR_KEY_PREFIX + kind);
		return v ? v : null;
	} catch {
		return null;
	}
}

export function storePickerDir(kind: string, dir: string): void {
	safeSetItem(DIR_KEY_PREFIX + kind, dir);
}

// ---------------------------------------------------------------- names and filters

/** The name as it is when it ends (in any case) in "." and one of the extensions; else with the first appended. */
export function withDefaultExtension(name: string, extensions: readonly string[]): string {
	if (extensions.length === 0) return name;
	const lower = name.toLowerCase();
	if (extensions.some((e) => lower.endsWith('.' + e.toLowerCase()))) return name;
	return `${name}.${extensions[0]}`;
}

/** The distinct lower-case extensions of all filters, in their order. */
function filterExtensions(filters: readonly DialogFilter[] | undefined): string[] {
	const out: string[] = [];
	for (const f of filters ?? []) {
		for (const e of f.extensions) {
			const x = e.replace(/^\.+/, '').toLowerCase();
			if (x !== '' && !out.includes(x)) out.push(x);
		}
	}
	return out;
}

/** Whether this window shows a native dialog now. */
let nativeShown = false;

/**
 * The native dialogs, one at a time in a window: a pick asked for while one is shown (the
 * second click of a double click, which comes before the dialog shows) answers "cancelled"
 * instead of stacking a second dialog, whose choice would run the command twice. A dialog
 * that the shell refuses (a choice in the program's own profile folder) or cannot show
 * answers "cancelled" too, and the user learns why here, once for every picker: no caller
 * is left with a rejection it would pass over in silence.
 */
async function oneNative<T>(ask: () => Promise<T>, failed: string): Promise<T | null> {
	if (nativeShown) return null;
	nativeShown = true;
	try {
		return await ask();
	} catch (e) {
		toast.error(translate(failed, { error: translateBackend(errorText(e)) }));
		return null;
	} finally {
		nativeShown = false;
	}
}

const dialog = {
	open: (options: Parameters<typeof shellDialog.open>[0]) =>
		oneNative(() => shellDialog.open(options), options?.directory ? 'Ordnerauswahl fehlgeschlagen: {error}' : 'Dateiauswahl fehlgeschlagen: {error}'),
	save: (options: Parameters<typeof shellDialog.save>[0]) => oneNative(() => shellDialog.save(options), 'Dateiauswahl fehlgeschlagen: {error}')
};

const asList = (v: string | string[] | null): string[] | null => (v === null ? null : Array.isArray(v) ? v : [v]);

/** Whether a mobile pick of a file outside the app's folders goes to the system dialog. */
async function lacksAllFiles(): Promise<boolean> {
	if (!inDesktopWindow()) return false;
	const s = await currentStorageStatus();
	return !s?.allFiles;
}

// ---------------------------------------------------------------- pickers

export async function pickFolder(title = 'Ordner wählen'): Promise<string | null> {
	if (!inApp()) {
		const r = await dialog.open({ directory: true, multiple: false, title: translate(title) });
		return asList(r)?.[0] ?? null;
	}
	const { paths } = await pickInApp({ mode: 'folder', title });
	return paths?.[0] ?? null;
}

export async function pickAudioFiles(extensions: string[]): Promise<string[] | null> {
	if (!inApp()) {
		const r = await dialog.open({
			multiple: true,
			title: translate('Dateien hinzufügen'),
			filters: [{ name: 'Audio', extensions }]
		});
		return asList(r);
	}
	const { paths } = await pickInApp({ mode: 'files', title: 'Dateien hinzufügen', extensions });
	return paths;
}

export type FilesOrFolder = { files: string[] } | { folder: string };

export async function pickFilesOrFolder(extensions: string[]): Promise<FilesOrFolder | null> {
	if (!inApp()) {
		const files = await pickAudioFiles(extensions);
		return files ? { files } : null;
	}
	const { paths, asFolder } = await pickInApp({
		mode: 'files',
		title: 'Dateien hinzufügen',
		extensions,
		allowFolder: true
	});
	if (!paths) return null;
	return asFolder ? { folder: paths[0] } : { files: paths };
}

export interface OpenFileOptions {
	title?: string;
	filters?: DialogFilter[];
	/** A file from anywhere (a backup, an import): the system's own dialog on a mobile platform without full access. */
	system?: boolean;
}

export async function openFile(options: OpenFileOptions = {}): Promise<string | null> {
	const title = options.title ?? 'Datei öffnen';
	if (!inApp() || (isMobile() && options.system && (await lacksAllFiles()))) {
		const r = await dialog.open({ multiple: false, title: translate(title), filters: shownFilters(options.filters) });
		return asList(r)?.[0] ?? null;
	}
	const { paths } = await pickInApp({ mode: 'file', title, extensions: filterExtensions(options.filters) });
	return paths?.[0] ?? null;
}

export interface SaveFileOptions {
	title?: string;
	defaultName?: string;
	filters?: DialogFilter[];
}

export async function saveFile(options: SaveFileOptions = {}): Promise<string | null> {
	const title = options.title ?? 'Speichern unter';
	const extensions = filterExtensions(options.filters);
	if (!inApp()) {
		return dialog.save({ title: translate(title), defaultPath: options.defaultName, filters: shownFilters(options.filters) });
	}
	if (isMobile() && (await lacksAllFiles())) {
		return dialog.save({
			title: translate(title),
			defaultPath: withDefaultExtension(options.defaultName ?? '', extensions),
			filters: shownFilters(options.filters)
		});
	}
	const { paths } = await pickInApp({ mode: 'save', title, extensions, defaultName: options.defaultName });
	return paths?.[0] ?? null;
}
