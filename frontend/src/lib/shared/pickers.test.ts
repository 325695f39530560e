// Questions, storage access and the pickers, with the bridge and the native dialogs stubbed.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';

const bridge = vi.hoisted(() => ({
	desktop: true,
	invoke: vi.fn<(cmd: string, args?: Record<string, unknown>) => Promise<unknown>>(),
	open: vi.fn<(o: unknown) => Promise<unknown>>(),
	save: vi.fn<(o: unknown) => Promise<unknown>>()
}));

vi.mock('./ipc', async (original) => ({
	...(await original<typeof import('./ipc')>()),
	invoke: bridge.invoke,
	inDesktopWindow: () => bridge.desktop
}));
vi.mock('./window', () => ({ dialog: { open: bridge.open, save: bridge.save } }));

import { confirm, confirmRequest, resolveConfirm } from './confirm';
import { lang } from './i18n';
import {
	openFile,
	pickAudioFiles,
	pickFilesOrFolder,
	pickFolder,
	pickRequest,
	resolvePick,
	saveFile,
	withDefaultExtension
} from './pickers';
import { ensureFolderAccess, refreshStorage, storageStatus } from './storageAccess';

const ANDROID = 'Mozilla/5.0 (Linux; ANDROID 14; Pixel 8)';
const settle = async () => {
	for (let i = 0; i < 20; i++) await Promise.resolve();
};

function userAgent(ua: string) {
	vi.stubGlobal('navigator', { userAgent: ua });
}

beforeEach(() => {
	bridge.desktop = true;
	bridge.invoke.mockReset();
	bridge.open.mockReset();
	bridge.save.mockReset();
	userAgent('Mozilla/5.0 (X11; Linux x86_64)');
});
afterEach(() => {
	resolveConfirm(false);
	resolvePick(null);
	vi.unstubAllGlobals();
	lang.set('de');
});

describe('confirm', () => {
	it('answers the question and clears it', async () => {
		const answer = confirm('Löschen?', { title: 'Playlist', confirmLabel: 'Löschen' });
		expect(get(confirmRequest)).toMatchObject({ message: 'Löschen?', title: 'Playlist', confirmLabel: 'Löschen' });
		resolveConfirm(true);
		expect(get(confirmRequest)).toBeNull();
		await expect(answer).resolves.toBe(true);
	});

	it('answers an older open question "no" when a new one comes', async () => {
		const first = confirm('erste');
		const second = confirm('zweite');
		await expect(first).resolves.toBe(false);
		expect(get(confirmRequest)?.message).toBe('zweite');
		resolveConfirm(true);
		await expect(second).resolves.toBe(true);
	});
});

describe('storage access', () => {
	it('counts a failed status read as none and copies the grants', async () => {
		bridge.invoke.mockRejectedValueOnce('kein Android');
		expect(await refreshStorage()).toBeNull();
		bridge.invoke.mockResolvedValueOnce({ audio: true, allFiles: false, allFilesDeclared: true });
		expect(await refreshStorage()).toEqual({ audio: true, allFiles: false, allFilesDeclared: true, grants: [] });
		expect(get(storageStatus)?.grants).toEqual([]);
	});

	it('answers true on the desktop without asking the back end', async () => {
		expect(await ensureFolderAccess('/storage/emulated/0/Music', 'Für Tags.')).toBe(true);
		expect(bridge.invoke).not.toHaveBeenCalled();
	});

	it.each([
		['/storage/emulated/0/Music/Rock', true],
		['/storage/emulated/0/Music', true],
		['/storage/emulated/0/MusicOld', false]
	])('a grant of /storage/emulated/0/Music covers %s: %s', async (path, covered) => {
		userAgent(ANDROID);
		bridge.invoke.mockResolvedValue({ audio: true, allFiles: false, allFilesDeclared: false, grants: ['/storage/emulated/0/Music'] });
		const answer = ensureFolderAccess(path, 'Zum Umbenennen braucht Mavelin Zugriff.');
		await settle();
		if (covered) {
			expect(get(confirmRequest)).toBeNull();
			await expect(answer).resolves.toBe(true);
		} else {
			const r = get(confirmRequest)!;
			expect(r.title).toBe('Ordner freigeben');
			expect(r.confirmLabel).toBe('Freigeben');
			expect(r.message).toBe(
				`Zum Umbenennen braucht Mavelin Zugriff. Android zeigt dazu gleich die Ordnerauswahl: „${path}" antippen und „Diesen Ordner verwenden" wählen.`
			);
			resolveConfirm(false);
			await expect(answer).resolves.toBe(false);
			expect(bridge.invoke.mock.calls.some(([c]) => c === 'grant_folder')).toBe(false);
		}
	});

	it('grants on yes and checks again; a failed grant is logged, told, and the answer stays no', async () => {
		userAgent(ANDROID);
		const grants: string[] = [];
		bridge.invoke.mockImplementation(async (cmd, args) => {
			if (cmd === 'storage_status') return { audio: true, allFiles: false, allFilesDeclared: false, grants: [...grants] };
			if (cmd === 'grant_folder') {
				if (args?.path === '/sd/broken') throw 'Freigabe fehlgeschlagen: Ordner nicht gefunden: /sd/broken';
				grants.push(String(args?.path));
				return null;
			}
			throw `unexpected ${cmd}`;
		});
		const ok = ensureFolderAccess('/sd/Music', 'Grund.');
		await settle();
		resolveConfirm(true);
		await expect(ok).resolves.toBe(true);

		const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
		const refused = ensureFolderAccess('/sd/broken', 'Grund.');
		await settle();
		resolveConfirm(true);
		await expect(refused).resolves.toBe(false);
		expect(errors).toHaveBeenCalledWith('grant_folder failed:', 'Freigabe fehlgeschlagen: Ordner nicht gefunden: /sd/broken');
		errors.mockRestore();
		// The user said yes to the grant: its failure is shown, in the language shown, not only logged.
		const { toasts, dismissToast } = await import('./toast');
		expect(get(toasts).map((t) => [t.kind, t.message])).toEqual([['error', 'Freigabe fehlgeschlagen: Ordner nicht gefunden: /sd/broken']]);
		for (const t of get(toasts)) dismissToast(t.id);
		lang.set('en');
		const again = ensureFolderAccess('/sd/broken', 'Grund.');
		await settle();
		resolveConfirm(true);
		await expect(again).resolves.toBe(false);
		expect(get(toasts).map((t) => t.message)).toEqual(['Granting access failed: Folder not found: /sd/broken']);
		for (const t of get(toasts)) dismissToast(t.id);
		// a pick the user cancelled in the system's folder choice grants nothing and says nothing
		grants.length = 0;
		const cancelled = ensureFolderAccess('/sd/Other', 'Grund.');
		await settle();
		bridge.invoke.mockImplementation(async (cmd) => (cmd === 'storage_status' ? { audio: true, allFiles: false, allFilesDeclared: false, grants: [] } : null));
		resolveConfirm(true);
		await expect(cancelled).resolves.toBe(false);
		expect(get(toasts)).toEqual([]);
	});
});

describe('withDefaultExtension', () => {
	it.each([
		['Mix.CSV', ['csv'], 'Mix.CSV'],
		['Mix', ['csv'], 'Mix.csv'],
		['Mix.txt', ['csv', 'txt'], 'Mix.txt'],
		['Mix.m3u', ['m3u8', 'm3u'], 'Mix.m3u'],
		['Mixcsv', ['csv'], 'Mixcsv.csv'],
		['Mix', [], 'Mix']
	])('%s with %j → %s', (name, exts, expected) => {
		expect(withDefaultExtension(name, exts)).toBe(expected);
	});
});

describe('pickers in the desktop window', () => {
	it('hand translated titles and filters to the native dialogs', async () => {
		lang.set('en');
		bridge.open.mockResolvedValueOnce('/music');
		expect(await pickFolder()).toBe('/music');
		expect(bridge.open).toHaveBeenLastCalledWith(expect.objectContaining({ directory: true, multiple: false, title: 'Choose folder' }));

		bridge.open.mockResolvedValueOnce('/a.mp3'); // a single answer becomes a list
		expect(await pickFilesOrFolder(['mp3'])).toEqual({ files: ['/a.mp3'] });
		expect(bridge.open).toHaveBeenLastCalledWith(
			expect.objectContaining({ multiple: true, filters: [{ name: 'Audio', extensions: ['mp3'] }] })
		);

		bridge.open.mockResolvedValueOnce(null);
		expect(await pickAudioFiles(['flac'])).toBeNull();

		bridge.save.mockResolvedValueOnce('/x/Mix.m3u');
		const filters = [{ name: 'M3U', extensions: ['m3u'] }];
		expect(await saveFile({ defaultName: 'Mix', filters })).toBe('/x/Mix.m3u');
		expect(bridge.save).toHaveBeenLastCalledWith({ title: 'Save as', defaultPath: 'Mix', filters });

		// A filter's German name is listed in English too.
		bridge.save.mockResolvedValueOnce('/x/Song.txt');
		await saveFile({ defaultName: 'Song', filters: [{ name: 'LRC mit Timing', extensions: ['lrc'] }, { name: 'Reiner Text', extensions: ['txt'] }] });
		expect(bridge.save).toHaveBeenLastCalledWith(expect.objectContaining({ filters: [{ name: 'LRC with timing', extensions: ['lrc'] }, { name: 'Plain text', extensions: ['txt'] }] }));
		bridge.open.mockResolvedValueOnce('/x/stats.db');
		await openFile({ filters: [{ name: 'SQLite Datenbank', extensions: ['db'] }] });
		expect(bridge.open).toHaveBeenLastCalledWith(expect.objectContaining({ filters: [{ name: 'SQLite database', extensions: ['db'] }] }));
		expect(get(pickRequest)).toBeNull();
	});

	it('open one dialog at a time: a pick asked for while one is shown (a double click) answers cancelled', async () => {
		let answer: (v: unknown) => void = () => {};
		bridge.open.mockImplementation(() => new Promise((r) => (answer = r)));
		bridge.save.mockResolvedValue('/x/Mix.m3u');
		const first = pickFolder();
		await expect(pickFolder()).resolves.toBeNull();
		await expect(pickAudioFiles(['mp3'])).resolves.toBeNull();
		await expect(saveFile({ defaultName: 'Mix' })).resolves.toBeNull();
		expect(bridge.open).toHaveBeenCalledTimes(1);
		expect(bridge.save).not.toHaveBeenCalled();
		answer('/music');
		await expect(first).resolves.toBe('/music');
		// once it is answered, the next pick opens its own
		await expect(saveFile({ defaultName: 'Mix' })).resolves.toBe('/x/Mix.m3u');
		bridge.open.mockRejectedValueOnce('kaputt');
		await expect(pickFolder()).resolves.toBeNull();
		bridge.open.mockResolvedValueOnce('/a.mp3');
		await expect(openFile()).resolves.toBe('/a.mp3');
	});

	it('answer cancelled and say why when the dialog refuses the choice, in the language shown', async () => {
		const { toasts, dismissToast } = await import('./toast');
		const refusal = 'Der gewählte Pfad liegt in einem geschützten Ordner: /home/a/.local/share/mavelin/webview/x.db';
		bridge.open.mockRejectedValue(refusal);
		bridge.save.mockRejectedValue(refusal);
		const pickers: [string, () => Promise<unknown>][] = [
			['folder', () => pickFolder()],
			['files', () => pickAudioFiles(['mp3'])],
			['files or folder', () => pickFilesOrFolder(['mp3'])],
			['file', () => openFile({ filters: [{ name: 'SQLite Datenbank', extensions: ['db'] }] })],
			['save', () => saveFile({ defaultName: 'stats.db' })]
		];
		for (const language of ['de', 'en'] as const) {
			lang.set(language);
			for (const [name, pick] of pickers) {
				for (const t of get(toasts)) dismissToast(t.id);
				await expect(pick(), name).resolves.toBeNull();
				const what = name === 'folder' ? ['Ordnerauswahl', 'folder'] : ['Dateiauswahl', 'file'];
				expect(get(toasts).map((t) => [t.kind, t.message]), name).toEqual([
					[
						'error',
						language === 'de'
							? `${what[0]} fehlgeschlagen: ${refusal}`
							: `Choosing the ${what[1]} failed: The chosen path lies in a protected folder: /home/a/.local/share/mavelin/webview/x.db`
					]
				]);
			}
		}
	});
});

describe('pickers in-app', () => {
	it('ask through the pick request, in the mode of each picker', async () => {
		bridge.desktop = false; // a browser page: no native dialogs
		const folder = pickFolder();
		expect(get(pickRequest)).toMatchObject({ mode: 'folder', title: 'Ordner wählen' });
		resolvePick(['/m/Rock']);
		expect(await folder).toBe('/m/Rock');

		const whole = pickFilesOrFolder(['mp3']);
		expect(get(pickRequest)).toMatchObject({ mode: 'files', title: 'Dateien hinzufügen', allowFolder: true, extensions: ['mp3'] });
		resolvePick(['/m/Jazz'], true);
		expect(await whole).toEqual({ folder: '/m/Jazz' });

		const files = pickFilesOrFolder(['mp3']);
		resolvePick(['/m/a.mp3', '/m/b.mp3']);
		expect(await files).toEqual({ files: ['/m/a.mp3', '/m/b.mp3'] });

		const one = openFile({ filters: [{ name: 'A', extensions: ['JSON', 'csv'] }, { name: 'B', extensions: ['.json'] }] });
		expect(get(pickRequest)).toMatchObject({ mode: 'file', title: 'Datei öffnen', extensions: ['json', 'csv'] });
		resolvePick(null);
		expect(await one).toBeNull();

		const save = saveFile({ defaultName: 'Mix', filters: [{ name: 'CSV', extensions: ['csv'] }] });
		expect(get(pickRequest)).toMatchObject({ mode: 'save', title: 'Speichern unter', defaultName: 'Mix', extensions: ['csv'] });
		resolvePick(['/d/Mix.csv']);
		expect(await save).toBe('/d/Mix.csv');
		expect(bridge.open).not.toHaveBeenCalled();
		expect(bridge.save).not.toHaveBeenCalled();
	});

	it('answers an older open pick "cancelled" when a new one comes', async () => {
		bridge.desktop = false;
		const first = pickAudioFiles(['mp3']);
		const second = pickFolder();
		await expect(first).resolves.toBeNull();
		expect(get(pickRequest)?.mode).toBe('folder');
		resolvePick(['/m']);
		await expect(second).resolves.toBe('/m');
	});

	it('on a mobile platform without full access, leaves system files and saving to the system dialogs', async () => {
		userAgent(ANDROID);
		bridge.invoke.mockResolvedValue({ audio: true, allFiles: false, allFilesDeclared: false, grants: [] });
		await refreshStorage();
		bridge.open.mockResolvedValueOnce('/sdcard/backup.zip');
		expect(await openFile({ system: true, filters: [{ name: 'ZIP', extensions: ['zip'] }] })).toBe('/sdcard/backup.zip');
		bridge.save.mockResolvedValueOnce('content://x');
		expect(await saveFile({ defaultName: 'Mix', filters: [{ name: 'CSV', extensions: ['csv'] }] })).toBe('content://x');
		expect(bridge.save).toHaveBeenLastCalledWith(expect.objectContaining({ defaultPath: 'Mix.csv' }));

		const plain = openFile({ filters: [{ name: 'ZIP', extensions: ['zip'] }] }); // not a system file: in-app
		expect(get(pickRequest)?.mode).toBe('file');
		resolvePick(['/storage/emulated/0/Download/a.zip']);
		expect(await plain).toBe('/storage/emulated/0/Download/a.zip');
	});
});
