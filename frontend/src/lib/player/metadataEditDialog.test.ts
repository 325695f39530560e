// The tag editor's actions when they overlap: a save and a rename of one file, and the
// helpers' answers arriving one after another.
import { describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { settle, useFakeBridge } from '$lib/shared/testing/fakeBridge';
import { meta } from '$lib/shared/testing/tracks';

const bridge = useFakeBridge({ page: false });

/** A back-end answer the test releases when it wants. */
function held<T>() {
	let release!: (v: T) => void;
	const answer = new Promise<T>((r) => (release = r));
	return { answer, release };
}

async function dialog() {
	const { MetadataEditState } = await import('./metadataEditDialog.svelte');
	const confirmation = await import('$lib/shared/confirm');
	const onSaved = vi.fn();
	const onClose = vi.fn();
	bridge.on('get_recent_metadata_changes', () => []);
	const edit = new MetadataEditState(meta('/m/old.mp3', { title: 'Song', artist: 'Band' }), { onSaved, onClose });
	return { edit, onSaved, onClose, confirmation };
}

describe('tag editor with a save and a rename at once', () => {
	it('a rename asked for while a save runs does not start, and the save reports the name it wrote under', async () => {
		const write = held<null>();
		bridge.on('write_track_metadata', () => write.answer);
		bridge.on('rename_track_file', () => '/m/Band - Song.mp3');
		const { edit, onSaved, onClose, confirmation } = await dialog();
		edit.fields.genre = 'Rock';
		const saving = edit.save();
		await settle();
		expect(edit.writing).toBe(true);
		const renaming = edit.rename();
		await settle();
		expect(get(confirmation.confirmRequest)).toBeNull();
		confirmation.resolveConfirm(true);
		write.release(null);
		await Promise.all([saving, renaming]);
		expect(bridge.callsOf('rename_track_file')).toEqual([]);
		expect(onSaved.mock.calls).toEqual([['/m/old.mp3']]);
		expect(onClose).toHaveBeenCalledTimes(1);
	});

	it.each([
		['while the rename waits for its answer', false],
		['while the rename runs', true]
	])('a save asked for %s writes nothing, and only the new name is reported', async (_when, confirmedFirst) => {
		const moved = held<string>();
		bridge.on('rename_track_file', () => moved.answer);
		bridge.on('write_track_metadata', () => null);
		const { edit, onSaved, onClose, confirmation } = await dialog();
		edit.fields.genre = 'Rock';
		const renaming = edit.rename();
		await settle();
		expect(get(confirmation.confirmRequest)?.message).toBe('Datei umbenennen zu „Band - Song"?');
		if (confirmedFirst) {
			confirmation.resolveConfirm(true);
			await settle();
			expect(edit.writing).toBe(true);
		}
		await edit.save();
		if (!confirmedFirst) confirmation.resolveConfirm(true);
		await settle();
		moved.release('/m/Band - Song.mp3');
		await renaming;
		expect(bridge.callsOf('write_track_metadata')).toEqual([]);
		expect(bridge.callsOf('rename_track_file')).toEqual([{ path: '/m/old.mp3', artist: 'Band', title: 'Song' }]);
		expect(onSaved.mock.calls).toEqual([['/m/Band - Song.mp3']]);
		// The genre is still to be saved, under the new name.
		expect(onClose).not.toHaveBeenCalled();
	});

	it('closing is refused while either writes, and a failed rename lets both run again', async () => {
		const refused = held<void>();
		bridge.on('rename_track_file', async () => {
			await refused.answer;
			throw 'Zieldatei existiert bereits';
		});
		bridge.on('write_track_metadata', () => null);
		const { edit, onSaved, onClose, confirmation } = await dialog();
		const renaming = edit.rename();
		await settle();
		confirmation.resolveConfirm(true);
		await settle();
		expect(edit.writing).toBe(true);
		edit.close();
		refused.release();
		await renaming;
		expect(onClose).not.toHaveBeenCalled();
		expect(edit.error).toBe('Zieldatei existiert bereits');
		expect(edit.writing).toBe(false);
		edit.fields.genre = 'Rock';
		await edit.save();
		expect(bridge.callsOf('write_track_metadata')).toHaveLength(1);
		expect(bridge.callsOf('write_track_metadata')[0].path).toBe('/m/old.mp3');
		expect(onSaved.mock.calls).toEqual([['/m/old.mp3']]);
	});
});

describe('what a save writes', () => {
	// Opened on the playing track, whose online lookup writes its genre and year a few
	// seconds later: the user corrects the title and saves. The genre and year the dialog
	// still shows are the old ones and were written back over the lookup's.
	it('sends only the fields the user changed', async () => {
		bridge.on('write_track_metadata', () => null);
		const { MetadataEditState } = await import('./metadataEditDialog.svelte');
		bridge.on('get_recent_metadata_changes', () => []);
		const track = meta('/m/a.mp3', { title: 'Sogn', artist: 'Band', album: 'LP ', year: 1999, track_number: 3, genre: 'Pop' });
		const edit = new MetadataEditState(track, { onClose: vi.fn() });
		edit.fields.title = 'Song';
		edit.fields.artist = ' Band ';
		edit.fields.year = '1999 (Remaster)';
		edit.fields.trackNumber = '3/12';
		// The blank the file's album ends in, taken away.
		edit.fields.album = 'LP';
		await edit.save();
		expect(bridge.callsOf('write_track_metadata')).toEqual([
			{ path: '/m/a.mp3', title: 'Song', artist: null, album: 'LP', year: null, trackNumber: null, genre: null }
		]);
	});

	// Opened to look and closed with Save: the write copied the whole file and logged a
	// change, and the undo of the edit saved just before was refused as followed by a later one.
	it('with nothing changed writes nothing, closes and offers no undo', async () => {
		bridge.on('write_track_metadata', () => null);
		const { edit, onSaved, onClose } = await dialog();
		const { toasts } = await import('$lib/shared/toast');
		edit.fields.title = ' Song';
		await edit.save();
		expect(bridge.callsOf('write_track_metadata')).toEqual([]);
		expect(onSaved.mock.calls).toEqual([['/m/old.mp3']]);
		expect(onClose).toHaveBeenCalledTimes(1);
		expect(get(toasts).map((t) => [t.message, t.action?.label ?? null])).toEqual([['Tags gespeichert.', null]]);
	});
});

describe('a rename with edits not saved yet', () => {
	// The title corrected (or proposed by the online identification), then the file named
	// after it: the dialog closed on the rename and the corrected tags were never written.
	it('keeps the dialog open on the new name, and Save writes the edits there', async () => {
		bridge.on('rename_track_file', () => '/m/Band - Song.mp3');
		bridge.on('write_track_metadata', () => null);
		const { edit, onSaved, onClose, confirmation } = await dialog();
		edit.fields.title = 'Song (Live)';
		const renaming = edit.rename();
		await settle();
		confirmation.resolveConfirm(true);
		await renaming;
		expect(onSaved.mock.calls).toEqual([['/m/Band - Song.mp3']]);
		expect(onClose).not.toHaveBeenCalled();
		expect(edit.writing).toBe(false);
		await edit.save();
		expect(bridge.callsOf('write_track_metadata')).toEqual([
			{ path: '/m/Band - Song.mp3', title: 'Song (Live)', artist: null, album: null, year: null, trackNumber: null, genre: null }
		]);
		expect(onClose).toHaveBeenCalledTimes(1);
	});
});

describe('tag editor helpers answering one after another', () => {
	it('an identification answering after the file-name guess keeps the guess where it proposes nothing', async () => {
		const found = held<unknown>();
		bridge.on('auto_identify_and_tag', () => found.answer);
		bridge.on('analyze_filename', () => ({ artist: 'Guessed', title: 'From Name', track_number: 4 }));
		const { edit } = await dialog();
		const identifying = edit.identify();
		await edit.fromFilename();
		expect(edit.fields).toMatchObject({ artist: 'Guessed', title: 'From Name', trackNumber: '4' });
		found.release({ album: 'Found Album', title: '' });
		await identifying;
		expect(edit.fields).toMatchObject({ artist: 'Guessed', title: 'From Name', trackNumber: '4', album: 'Found Album' });
	});

	it('an identification answering after the user typed into a field keeps what was typed there', async () => {
		const found = held<unknown>();
		bridge.on('auto_identify_and_tag', () => found.answer);
		const { edit } = await dialog();
		const identifying = edit.identify();
		await settle();
		edit.fields.album = 'My Album';
		found.release({ title: 'Song (Remastered)', artist: 'The Band', album: 'Greatest Hits', year: 1999 });
		await identifying;
		expect(edit.fields).toMatchObject({ title: 'Song (Remastered)', artist: 'The Band', album: 'My Album', year: '1999' });
	});
});

describe('opening the editor from a list', () => {
	it('opens on the track picked last when the tags of one picked before it are read last', async () => {
		const { createEditorOpener } = await import('./metadataEdit');
		const opened: string[] = [];
		const openEditor = createEditorOpener<string>((t) => opened.push(t));
		const first = held<string>();
		const second = held<string>();
		const a = openEditor(() => first.answer);
		const b = openEditor(() => second.answer);
		second.release('/m/b.mp3');
		await b;
		first.release('/m/a.mp3');
		await a;
		expect(opened).toEqual(['/m/b.mp3']);
	});
});

describe('cleaning the fields', () => {
	it('a field typed in while its cleaning is out keeps what was typed; the others take their cleaned text', async () => {
		const answers: { s: string; release: (v: string) => void }[] = [];
		bridge.on('clean_metadata_string', ({ s }) => new Promise((release) => answers.push({ s: String(s), release })));
		const { edit } = await dialog();
		edit.fields.title = ' Song  (Remastered) ';
		const cleaning = edit.clean();
		await vi.waitFor(() => expect(answers).toHaveLength(1));
		edit.fields.title = 'Song (Live)';
		answers[0].release('Song (Remastered)');
		await vi.waitFor(() => expect(answers).toHaveLength(2));
		answers[1].release('The Band');
		await vi.waitFor(() => expect(answers).toHaveLength(3));
		answers[2].release(answers[2].s);
		await cleaning;
		expect(answers.map((a) => a.s).slice(0, 2)).toEqual([' Song  (Remastered) ', 'Band']);
		expect([edit.fields.title, edit.fields.artist, edit.error]).toEqual(['Song (Live)', 'The Band', '']);
	});
});

describe('after the editor wrote', () => {
	// The statistics store the file's title and artist, and its views in every window read
	// again on the epoch; without it they went on naming the track as it was.
	it.each([
		['a save', async (edit: { save(): Promise<void> }) => edit.save()],
		[
			'a rename',
			async (edit: { rename(): Promise<void> }) => {
				const confirmation = await import('$lib/shared/confirm');
				const stop = confirmation.confirmRequest.subscribe((r) => r && queueMicrotask(() => confirmation.resolveConfirm(true)));
				await edit.rename();
				stop();
			}
		]
	])('%s tells the statistics views', async (_, act) => {
		bridge.on('write_track_metadata', () => null);
		bridge.on('rename_track_file', () => '/m/Band - Song.mp3');
		const { edit, onSaved } = await dialog();
		const { statsEpoch } = await import('$lib/shared/ipc');
		const before = get(statsEpoch);
		await act(edit);
		await settle();
		expect(onSaved).toHaveBeenCalledTimes(1);
		expect(get(statsEpoch)).toBeGreaterThan(before);
	});
});
