// The in-app picker's states and answers, against a stubbed file system.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';

const bridge = vi.hoisted(() => ({
	invoke: vi.fn<(cmd: string, args?: Record<string, unknown>) => Promise<unknown>>()
}));
vi.mock('./ipc', async (original) => ({
	...(await original<typeof import('./ipc')>()),
	invoke: bridge.invoke,
	inDesktopWindow: () => false
}));

import { handleBack } from './backStack';
import { FilePickerState } from './filePicker.svelte';
import { pickAudioFiles, pickFilesOrFolder, pickFolder, pickRequest, resolvePick, saveFile, openFile } from './pickers';

const ANDROID = 'Mozilla/5.0 (Linux; Android 14)';
const settle = async () => {
	for (let i = 0; i < 30; i++) await Promise.resolve();
};

/** A small tree of folders: path → [dirs, files]. */
let fs: Record<string, [string[], string[]]> = {};
let roots: { path: string; label: string }[] = [];
let storage: Map<string, string>;

function listing(path: string) {
	const entry = fs[path];
	if (!entry) throw `Ordner kann nicht gelesen werden: ${path}`;
	const parent = path.lastIndexOf('/') > 0 ? path.slice(0, path.lastIndexOf('/')) : path === '/' ? null : '/';
	return { path, parent, dirs: entry[0].map((d) => `${path}/${d}`), files: entry[1].map((f) => `${path}/${f}`) };
}

beforeEach(() => {
	storage = new Map();
	vi.stubGlobal('localStorage', {
		getItem: (k: string) => storage.get(k) ?? null,
		setItem: (k: string, v: string) => void storage.set(k, v),
		removeItem: (k: string) => void storage.delete(k)
	});
	vi.stubGlobal('navigator', { userAgent: ANDROID });
	roots = [
		{ path: '/storage/emulated/0', label: 'Interner Speicher' },
		{ path: '/storage/ABCD-1234', label: 'SD-Karte (ABCD-1234)' }
	];
	fs = {
		'/storage/emulated/0': [['Download', 'Music'], []],
		'/storage/emulated/0/Music': [['Rock'], ['a.mp3', 'b.mp3', 'c.mp3']],
		'/storage/emulated/0/Music/Rock': [[], []],
		'/storage/emulated/0/Download': [[], ['list.csv']],
		'/storage/ABCD-1234': [[], ['x.flac']]
	};
	bridge.invoke.mockReset();
	bridge.invoke.mockImplementation(async (cmd, args) => {
		if (cmd === 'list_storage_roots') return roots;
		if (cmd === 'list_directory') return listing(String(args?.path));
		throw `unexpected ${cmd}`;
	});
});
afterEach(() => {
	resolvePick(null);
	vi.unstubAllGlobals();
});

/** A picker opened for the request that `start` makes. */
async function opened<T>(start: () => Promise<T>) {
	const answer = start();
	await settle();
	const picker = new FilePickerState();
	await picker.open(get(pickRequest));
	return { picker, answer };
}

// A phone's download or music folder can hold thousands of files: the picker drew a row
// for each before it could be scrolled, and went over all of them at each tick.
describe('a folder of thousands of files', () => {
	it('shows its folders and files page by page, and a new folder from its first page', async () => {
		const { PAGE_START, PAGE_STEP } = await import('./trackList');
		const files = Array.from({ length: 5000 }, (_, i) => `${i}.mp3`);
		fs['/storage/emulated/0/Music'] = [Array.from({ length: 50 }, (_, i) => `D${i}`), files];
		const { picker, answer } = await opened(() => pickAudioFiles(['mp3']));
		const shown = () => [picker.shownDirs.length, picker.shownFiles.length, picker.more];
		expect(shown()).toEqual([50, PAGE_START - 50, true]);
		picker.grow();
		expect(shown()).toEqual([50, PAGE_START + PAGE_STEP - 50, true]);
		while (picker.more) picker.grow();
		expect(shown()).toEqual([50, 5000, false]);
		await picker.list('/storage/emulated/0/Music');
		expect(shown()).toEqual([50, PAGE_START - 50, true]);
		// the whole folder is still what "add all" takes
		expect(picker.confirmAction?.label).toContain('5.000');
		resolvePick(null);
		await answer;
	});

	it('pages the folders alone where files are not listed', async () => {
		const { PAGE_START } = await import('./trackList');
		fs['/storage/emulated/0/Music'] = [Array.from({ length: 500 }, (_, i) => `D${i}`), ['a.mp3']];
		const { picker, answer } = await opened(() => pickFolder());
		expect([picker.shownDirs.length, picker.more]).toEqual([PAGE_START, true]);
		picker.grow();
		picker.grow();
		expect([picker.shownDirs.length, picker.more]).toEqual([500, false]);
		resolvePick(null);
		await answer;
	});
});

describe('start folder', () => {
	it('starts in the device music folder, in the stored folder of the kind next time', async () => {
		const first = await opened(() => pickFolder());
		expect(first.picker.dir).toBe('/storage/emulated/0/Music');
		expect(first.picker.folderNote).toBe('3 Audiodateien in diesem Ordner');
		await first.picker.list('/storage/emulated/0/Music/Rock');
		expect(first.picker.isEmpty).toBe(true);
		first.picker.confirmAction!.answer();
		expect(await first.answer).toBe('/storage/emulated/0/Music/Rock');
		expect(storage.get('mavelin_picker_dir_music')).toBe('/storage/emulated/0/Music/Rock');

		const again = await opened(() => pickAudioFiles(['mp3']));
		expect(again.picker.dir).toBe('/storage/emulated/0/Music/Rock');
	});

	it('falls back to the kind\'s default folder when the stored one is gone', async () => {
		storage.set('mavelin_picker_dir_save', '/storage/emulated/0/Gone');
		const { picker } = await opened(() => saveFile({ defaultName: 'x' }));
		expect(picker.dir).toBe('/storage/emulated/0/Download');
		expect(picker.error).toBe('');
	});

	it('keeps each kind apart (file pickers by their extensions)', async () => {
		storage.set('mavelin_picker_dir_file:json,csv', '/storage/ABCD-1234');
		const { picker } = await opened(() => openFile({ filters: [{ name: 'x', extensions: ['json', 'csv'] }] }));
		expect(picker.dir).toBe('/storage/ABCD-1234');
		expect(picker.shownPath).toBe('SD-Karte (ABCD-1234)');
	});

	it('in a browser under a desktop back end starts in the first root\'s Music folder, else the root', async () => {
		vi.stubGlobal('navigator', { userAgent: 'Mozilla/5.0 (X11; Linux x86_64)' });
		roots = [{ path: '/home/u', label: 'Home' }];
		fs = { '/home/u': [['Music'], []], '/home/u/Music': [[], ['a.flac']] };
		const music = await opened(() => pickAudioFiles(['flac']));
		expect(music.picker.dir).toBe('/home/u/Music');
		expect(music.picker.shownPath).toBe('Home/Music');
		resolvePick(null);
		const save = await opened(() => saveFile({ defaultName: 'r' })); // no Downloads folder here
		expect(save.picker.dir).toBe('/home/u');
		expect(save.picker.canGoUp).toBe(false);
	});

	it('goes up from the home folder to the file system and its media folders when "/" is a root', async () => {
		vi.stubGlobal('navigator', { userAgent: 'Mozilla/5.0 (X11; Linux x86_64)' });
		roots = [
			{ path: '/home/u', label: 'Home' },
			{ path: '/', label: 'Dateisystem' },
			{ path: '/mnt', label: '/mnt' }
		];
		fs = { '/home/u': [[], []], '/home': [['u'], []], '/': [['home', 'mnt'], []], '/mnt': [['disk'], []], '/mnt/disk': [[], ['a.flac']] };
		const { picker } = await opened(() => pickFolder());
		expect(picker.dir).toBe('/home/u');
		const path: string[] = [];
		while (picker.canGoUp) {
			picker.up();
			await settle();
			path.push(picker.shownPath);
		}
		expect(path).toEqual(['Dateisystem/home', 'Dateisystem']);
		await picker.list('/mnt/disk');
		expect(picker.shownPath).toBe('/mnt/disk');
		expect(picker.canGoUp).toBe(true);
	});

	it('shows the error with an empty listing when no start folder can be read, and counts failed roots as none', async () => {
		bridge.invoke.mockImplementation(async (cmd, args) => {
			if (cmd === 'list_storage_roots') throw 'no roots';
			throw `Kein Zugriff auf diesen Ordner: ${String(args?.path)}`;
		});
		const { picker } = await opened(() => pickFolder());
		expect(picker.roots).toEqual([]);
		expect(picker.listing).toEqual({ path: '/storage/emulated/0/Music', parent: null, dirs: [], files: [] });
		expect(picker.error).toBe('Kein Zugriff auf diesen Ordner: /storage/emulated/0/Music');
		expect(picker.isEmpty).toBe(false);
	});
});

describe('answers by mode', () => {
	it('files: ticked files, else the whole folder below a root, else all files', async () => {
		const { picker, answer } = await opened(() => pickFilesOrFolder(['mp3']));
		expect(picker.wholeFolderAllowed).toBe(true);
		expect(picker.confirmAction!.label).toBe('Ganzen Ordner hinzufügen');
		picker.clickFile('/storage/emulated/0/Music/c.mp3');
		picker.toggle('/storage/emulated/0/Music/a.mp3');
		expect(picker.confirmAction!.label).toBe('2 hinzufügen');
		picker.confirmAction!.answer();
		expect(await answer).toEqual({ files: ['/storage/emulated/0/Music/a.mp3', '/storage/emulated/0/Music/c.mp3'] });

		const plain = await opened(() => pickAudioFiles(['mp3']));
		expect(plain.picker.confirmAction!.label).toBe('Alle 3 hinzufügen');
		await plain.picker.list('/storage/emulated/0/Music/Rock');
		expect(plain.picker.confirmAction).toMatchObject({ label: 'Hinzufügen', disabled: true });

		const whole = await opened(() => pickFilesOrFolder(['mp3']));
		whole.picker.confirmAction!.answer();
		expect(await whole.answer).toEqual({ folder: '/storage/emulated/0/Music' });

		const atRoot = await opened(() => pickFilesOrFolder(['mp3']));
		await atRoot.picker.list('/storage/ABCD-1234');
		expect(atRoot.picker.wholeFolderAllowed).toBe(false);
		expect(atRoot.picker.confirmAction!.label).toBe('1 hinzufügen');
	});

	it('file: a click on a file answers it', async () => {
		const { picker, answer } = await opened(() => openFile({ filters: [{ name: 'CSV', extensions: ['csv'] }] }));
		expect(picker.confirmAction).toBeNull();
		picker.clickFile('/storage/emulated/0/Download/list.csv');
		expect(await answer).toBe('/storage/emulated/0/Download/list.csv');
		expect(storage.get('mavelin_picker_dir_file:csv')).toBe('/storage/emulated/0/Download');
	});

	it('save: a clean name with the extension, and "Überschreiben" over an existing file', async () => {
		const { picker, answer } = await opened(() => saveFile({ defaultName: 'a/b', filters: [{ name: 'CSV', extensions: ['csv'] }] }));
		expect(picker.fileName).toBe('a/b');
		expect(picker.saveTarget).toBe('/storage/emulated/0/Download/a_b.csv');
		expect(picker.confirmAction).toMatchObject({ label: 'Speichern', disabled: false });
		picker.clickFile('/storage/emulated/0/Download/list.csv');
		expect(picker.fileName).toBe('list.csv');
		expect(picker.targetExists).toBe(true);
		expect(picker.confirmAction!.label).toBe('Überschreiben');
		picker.fileName = '  ';
		expect(picker.confirmAction!.disabled).toBe(true);
		picker.fileName = ' Mix.CSV ';
		picker.confirmAction!.answer();
		expect(await answer).toBe('/storage/emulated/0/Download/Mix.CSV');

		const plain = await opened(() => saveFile({ defaultName: 'notes' }));
		expect(plain.picker.saveTarget).toBe('/storage/emulated/0/Download/notes.txt');
	});

	it('folder: the note names the extensions', async () => {
		const { picker } = await opened(() => openFile({ filters: [{ name: 'x', extensions: ['mp3'] }] }));
		picker.request = { ...picker.request!, mode: 'folder' };
		await picker.list('/storage/emulated/0/Music');
		expect(picker.folderNote).toBe('3 passende Dateien (.mp3)');
		await picker.list('/storage/ABCD-1234');
		expect(picker.folderNote).toBe('1 passende Datei (.mp3)');
	});
});

describe('going back', () => {
	it('goes up one folder per back action and closes with no answer on a root', async () => {
		const answer = pickFolder();
		const picker = new FilePickerState();
		await picker.open(get(pickRequest));
		const { pushBackHandler } = await import('./backStack');
		const remove = pushBackHandler(() => picker.back());
		await picker.list('/storage/emulated/0/Music/Rock');
		expect(handleBack()).toBe(true);
		await settle();
		expect(picker.dir).toBe('/storage/emulated/0/Music');
		handleBack();
		await settle();
		expect(picker.dir).toBe('/storage/emulated/0');
		expect(picker.canGoUp).toBe(false);
		handleBack();
		expect(await answer).toBeNull();
		expect(handleBack()).toBe(false);
		remove();
	});

	it('drops a listing that a newer one overtook', async () => {
		const { picker } = await opened(() => pickFolder());
		let release!: () => void;
		bridge.invoke.mockImplementationOnce(
			(_c, args) => new Promise((r) => (release = () => r(listing(String(args?.path)))))
		);
		const slow = picker.list('/storage/emulated/0/Music/Rock');
		await picker.list('/storage/ABCD-1234');
		release();
		expect(await slow).toBe('stale');
		expect(picker.dir).toBe('/storage/ABCD-1234');
		expect(picker.loading).toBe(false);
	});
});
