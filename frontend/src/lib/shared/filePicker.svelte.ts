// The in-app file picker's state: the folder shown, the storage roots, what is ticked and
// the name to save under, and the answer each button gives. FilePickerDialog draws it.
import { grouped, translate, translateBackend } from './i18n';
import { invoke } from './ipc';
import { isMobile } from './platform';
import { baseName } from './listHelpers';
import { loadPickerDir, pickerKind, resolvePick, storePickerDir, withDefaultExtension, type PickRequest } from './pickers';
import { PAGE_START, PAGE_STEP } from './trackList';

export interface DirectoryListing {
	path: string;
	parent: string | null;
	dirs: string[];
	files: string[];
}

export interface StorageRoot {
	path: string;
	label: string;
}

/** The device's folders on a mobile platform. */
export const MOBILE_MUSIC_DIR = '/storage/emulated/0/Music';
export const MOBILE_DOWNLOAD_DIR = '/storage/emulated/0/Download';

const trimSlash = (p: string) => (p.length > 1 ? p.replace(/\/+$/, '') : p);
const inside = (path: string, root: string) => {
	const r = trimSlash(root);
	return path === r || path.startsWith(r === '/' ? '/' : r + '/');
};
const join = (dir: string, name: string) => (dir.endsWith('/') ? dir + name : `${dir}/${name}`);

export type ConfirmAction =
	| { label: string; disabled: boolean; answer: () => void }
	| null;

export class FilePickerState {
	request: PickRequest | null = $state(null);
	listing: DirectoryListing | null = $state(null);
	roots: StorageRoot[] = $state([]);
	error = $state('');
	loading = $state(false);
	ticked: string[] = $state([]);
	fileName = $state('');
	/** How many of the folder's entries, its folders first, are shown: a folder of thousands of files is read as it is scrolled. */
	shown = $state(PAGE_START);

	/** Grows with every listing asked for; an answer for an older one is dropped. */
	#generation = 0;

	get dir(): string {
		return this.listing?.path ?? '';
	}

	get kind(): string {
		return this.request ? pickerKind(this.request) : 'music';
	}

	isRoot(path: string): boolean {
		return this.roots.some((r) => trimSlash(r.path) === trimSlash(path));
	}

	/** The root the current folder lies in (the deepest one), or none. */
	get currentRoot(): StorageRoot | null {
		let best: StorageRoot | null = null;
		for (const r of this.roots) {
			if (this.dir && inside(this.dir, r.path) && (!best || r.path.length > best.path.length)) best = r;
		}
		return best;
	}

	/** Up is open while the folder above lies in a root (the file system holds the others). */
	get canGoUp(): boolean {
		const parent = this.listing?.parent;
		if (!parent) return false;
		return !this.isRoot(this.dir) || this.roots.some((r) => inside(trimSlash(parent), r.path));
	}

	/** The folder for people: the root's label and the rest of the path. */
	get shownPath(): string {
		const root = this.currentRoot;
		if (!root) return this.dir;
		const rest = this.dir.slice(trimSlash(root.path).length);
		return translate(root.label) + (rest === '' || rest.startsWith('/') ? rest : `/${rest}`);
	}

	get extensions(): string[] {
		return this.request?.extensions ?? [];
	}

	/** Files mode: the current folder may be answered as a whole. */
	get wholeFolderAllowed(): boolean {
		return Boolean(this.request?.allowFolder) && this.dir !== '' && !this.isRoot(this.dir);
	}

	/** Save mode: where the file goes, or null without a name. */
	get saveTarget(): string | null {
		const name = this.fileName.trim().replace(/[/\\]/g, '_');
		if (name === '' || this.dir === '') return null;
		const exts = this.extensions.length ? this.extensions : ['txt'];
		return join(this.dir, withDefaultExtension(name, exts));
	}

	get targetExists(): boolean {
		const t = this.saveTarget;
		return t !== null && (this.listing?.files.includes(t) ?? false);
	}

	get isEmpty(): boolean {
		return !this.loading && !this.error && !!this.listing && !this.listing.dirs.length && !this.listing.files.length;
	}

	/** Folder mode: how many files the folder holds that would count. */
	get folderNote(): string {
		const n = this.listing?.files.length ?? 0;
		if (n === 0) return '';
		if (this.extensions.length) {
			const exts = this.extensions.map((e) => '.' + e).join(', ');
			return translate('{n} passende Datei ({exts}) | {n} passende Dateien ({exts})', { n: grouped(n), exts });
		}
		return translate('{n} Audiodatei in diesem Ordner | {n} Audiodateien in diesem Ordner', { n: grouped(n) });
	}

	/** The footer's positive button for the mode; none in file mode (a click on a file answers). */
	get confirmAction(): ConfirmAction {
		const r = this.request;
		if (!r) return null;
		switch (r.mode) {
			case 'folder':
				return {
					label: translate('Diesen Ordner wählen'),
					disabled: this.loading || this.dir === '',
					answer: () => this.answer([this.dir])
				};
			case 'files': {
				const n = this.ticked.length;
				if (n > 0) {
					const chosen = (this.listing?.files ?? []).filter((f) => this.ticked.includes(f));
					return { label: translate('{n} hinzufügen', { n: grouped(n) }), disabled: this.loading, answer: () => this.answer(chosen) };
				}
				if (this.wholeFolderAllowed) {
					return {
						label: translate('Ganzen Ordner hinzufügen'),
						disabled: this.loading,
						answer: () => this.answer([this.dir], true)
					};
				}
				const all = this.listing?.files ?? [];
				if (all.length) {
					return {
						label: translate('Alle {n} hinzufügen', { n: grouped(all.length) }),
						disabled: this.loading,
						answer: () => this.answer([...all])
					};
				}
				return { label: translate('Hinzufügen'), disabled: true, answer: () => {} };
			}
			case 'save': {
				const target = this.saveTarget;
				return {
					label: translate(this.targetExists ? 'Überschreiben' : 'Speichern'),
					disabled: this.loading || target === null,
					answer: () => {
						if (target !== null) this.answer([target]);
					}
				};
			}
			default:
				return null;
		}
	}

	/** A new request: clears the view and opens the start folder. */
	async open(r: PickRequest | null): Promise<void> {
		this.request = r;
		this.listing = null;
		this.error = '';
		this.ticked = [];
		this.fileName = r?.defaultName ?? '';
		const generation = ++this.#generation;
		if (!r) return;
		const stored = loadPickerDir(pickerKind(r));
		let roots: StorageRoot[] = [];
		try {
			const answer = await invoke<StorageRoot[]>('list_storage_roots');
			roots = Array.isArray(answer) ? answer.filter((x) => x && typeof x.path === 'string') : [];
		} catch {
			roots = [];
		}
		if (generation !== this.#generation) return;
		this.roots = roots;
		const fallbacks = this.defaultDirs(pickerKind(r));
		const starts = stored ? [stored, ...fallbacks.filter((d) => d !== stored)] : fallbacks;
		for (const dir of starts) {
			// A folder that cannot be read is not shown under the next one's name.
			this.listing = null;
			const outcome = await this.list(dir);
			if (outcome !== 'failed') return;
		}
	}

	/**
	 * Where a kind starts without a stored folder: the device's Music or Download folder on
	 * a mobile platform; elsewhere the first root's "Music" or "Downloads", then that root.
	 */
	defaultDirs(kind: string): string[] {
		const music = kind === 'music';
		const device = music ? MOBILE_MUSIC_DIR : MOBILE_DOWNLOAD_DIR;
		// The device folders where this is the device; a desktop back end (a browser on
		// loopback, also under a phone's user agent) offers its own roots instead.
		if (isMobile() && (this.roots.length === 0 || this.roots.some((r) => inside(device, r.path)))) return [device];
		if (this.roots.length === 0) return ['/'];
		const root = this.roots[0].path;
		return [join(root, music ? 'Music' : 'Downloads'), root];
	}

	/**
	 * Lists a folder. A failure shows the error and keeps what was shown (an empty listing
	 * of the path when nothing was); "stale" when a newer listing was asked for meanwhile.
	 */
	async list(path: string): Promise<'ok' | 'failed' | 'stale'> {
		const generation = ++this.#generation;
		this.loading = true;
		this.error = '';
		try {
			const answer = await invoke<DirectoryListing>('list_directory', {
				path,
				extensions: this.request?.extensions ?? null
			});
			if (generation !== this.#generation) return 'stale';
			this.listing = {
				path: answer?.path ?? path,
				parent: answer?.parent ?? null,
				dirs: Array.isArray(answer?.dirs) ? answer.dirs : [],
				files: Array.isArray(answer?.files) ? answer.files : []
			};
			this.ticked = [];
			this.shown = PAGE_START;
			return 'ok';
		} catch (e) {
			if (generation !== this.#generation) return 'stale';
			this.error = translateBackend(typeof e === 'string' ? e : String(e));
			if (!this.listing) this.listing = { path, parent: null, dirs: [], files: [] };
			return 'failed';
		} finally {
			if (generation === this.#generation) this.loading = false;
		}
	}

	up(): void {
		const parent = this.listing?.parent;
		if (parent && this.canGoUp) void this.list(parent);
	}

	/** Whether the request's mode lists the folder's files. */
	get #listsFiles(): boolean {
		const mode = this.request?.mode;
		return mode === 'files' || mode === 'file' || mode === 'save';
	}

	get shownDirs(): string[] {
		return (this.listing?.dirs ?? []).slice(0, this.shown);
	}

	get shownFiles(): string[] {
		return this.#listsFiles ? (this.listing?.files ?? []).slice(0, Math.max(0, this.shown - (this.listing?.dirs.length ?? 0))) : [];
	}

	/** Whether entries of the folder are still to be shown. */
	get more(): boolean {
		return this.shown < (this.listing?.dirs.length ?? 0) + (this.#listsFiles ? (this.listing?.files.length ?? 0) : 0);
	}

	grow(): void {
		this.shown += PAGE_STEP;
	}

	toggle(file: string): void {
		this.ticked = this.ticked.includes(file) ? this.ticked.filter((f) => f !== file) : [...this.ticked, file];
	}

	/** File mode answers at once; save mode takes the name; files mode ticks. */
	clickFile(file: string): void {
		const mode = this.request?.mode;
		if (mode === 'file') this.answer([file]);
		else if (mode === 'save') this.fileName = baseName(file);
		else if (mode === 'files') this.toggle(file);
	}

	answer(paths: string[], asFolder = false): void {
		if (!this.request) return;
		if (this.dir) storePickerDir(this.kind, this.dir);
		resolvePick(paths, asFolder);
	}

	cancel(): void {
		resolvePick(null);
	}

	/** The platform's back action: one folder up while there is one, else cancel. */
	back(): void | 'keep' {
		if (this.canGoUp) {
			this.up();
			return 'keep';
		}
		this.cancel();
	}
}
