// The tag editor's fields and its actions. A save and a rename both act on the file
// under its current name, so only one of them runs at a time, and the answers of the
// helpers that fill the fields land on the fields as they are when the answer comes.
import { translate, translateBackend } from '$lib/shared/i18n';
import { bumpStatsEpoch, errorText, invoke } from '$lib/shared/ipc';
import { confirm } from '$lib/shared/confirm';
import { toast } from '$lib/shared/toast';
import { playlistStore } from '$lib/playlist/playlistStore';
import type { TrackMetadata } from '$lib/shared/track';
import { applyFilenameGuess, applyIdentified, fieldsOf, renameName, undoWrites, writeArgs, writeLoggedTags, writesNothing, type MetadataFields } from './metadataEdit';

export interface MetadataEditReports {
	onSaved?: (path: string) => void;
	onClose: () => void;
}

export class MetadataEditState {
	fields: MetadataFields;
	saving = $state(false);
	identifying = $state(false);
	renaming = $state(false);
	error = $state('');
	/** The file's name now: a rename that went through moves it. */
	private path: string;
	/** A rename waiting for the user's answer: a save started then would write under the name about to go. */
	private asking = false;
	/** The fields as the dialog opened: what still reads so is not the user's to write. */
	private readonly opened: MetadataFields;

	constructor(
		track: TrackMetadata,
		private readonly reports: MetadataEditReports
	) {
		this.opened = fieldsOf(track);
		this.fields = $state(fieldsOf(track));
		this.path = track.path;
	}

	/** A write to the file runs: neither Save nor Rename may start, nor the dialog close. */
	get writing(): boolean {
		return this.saving || this.renaming;
	}

	close = (): void => {
		if (!this.writing) this.reports.onClose();
	};

	async save(): Promise<void> {
		if (this.writing || this.asking) return;
		this.saving = true;
		this.error = '';
		const path = this.path;
		const args = writeArgs(path, $state.snapshot(this.fields) as MetadataFields, this.opened);
		// Nothing edited: a write would copy the file for nothing and log a change that then
		// stands in the way of undoing the user's edit before it.
		let written: number | null | undefined;
		try {
			written = writesNothing(args) ? undefined : await writeLoggedTags(args);
		} catch (e) {
			this.error = errorText(e);
			this.saving = false;
			return;
		}
		this.saving = false;
		// The statistics carry the file's title and artist: their views, in every window,
		// would go on naming the track as it was.
		bumpStatsEpoch();
		this.reports.onSaved?.(path);
		this.reports.onClose();
		if (written === undefined) toast.success('Tags gespeichert.');
		else toast.success('Tags gespeichert.', { action: { label: 'Rückgängig', fn: () => undoWrites([written]) } });
	}

	async fromFilename(): Promise<void> {
		this.error = '';
		try {
			const guess = await invoke<Parameters<typeof applyFilenameGuess>[1]>('analyze_filename', { path: this.path });
			this.fields = applyFilenameGuess(this.fields, guess);
		} catch (e) {
			this.error = errorText(e);
		}
	}

	async clean(): Promise<void> {
		this.error = '';
		try {
			for (const key of ['title', 'artist', 'album'] as const) {
				const sent = this.fields[key];
				const cleaned = await invoke<string>('clean_metadata_string', { s: sent });
				// Typed in meanwhile: the cleaned text is of the words from before.
				if (typeof cleaned === 'string' && this.fields[key] === sent) this.fields = { ...this.fields, [key]: cleaned };
			}
		} catch (e) {
			this.error = errorText(e);
		}
	}

	async identify(): Promise<void> {
		if (this.identifying) return;
		this.identifying = true;
		this.error = '';
		const asked = $state.snapshot(this.fields) as MetadataFields;
		try {
			const found = await invoke<Parameters<typeof applyIdentified>[1]>('auto_identify_and_tag', { path: this.path, writeToFile: false });
			// The service takes seconds: a field typed in (or guessed from the file name)
			// meanwhile is newer than the proposal and keeps its text; the others take it.
			const proposed = applyIdentified(asked, found);
			const now = this.fields;
			const merged = { ...now };
			for (const key of Object.keys(proposed) as (keyof MetadataFields)[]) if (now[key] === asked[key]) merged[key] = proposed[key];
			this.fields = merged;
		} catch (e) {
			this.error = translate('Online-Erkennung fehlgeschlagen: {error}', { error: translateBackend(errorText(e)) });
		} finally {
			this.identifying = false;
		}
	}

	async rename(): Promise<void> {
		if (this.writing || this.asking) return;
		this.error = '';
		const artist = this.fields.artist.trim();
		const title = this.fields.title.trim();
		if (artist === '' || title === '') {
			this.error = 'Artist und Titel müssen ausgefüllt sein, um die Datei umzubenennen.';
			return;
		}
		this.asking = true;
		let ok: boolean;
		try {
			ok = await confirm(translate('Datei umbenennen zu „{name}"?', { name: renameName({ artist, title }) }), {
				title: 'Datei umbenennen',
				confirmLabel: 'Umbenennen'
			});
		} finally {
			this.asking = false;
		}
		if (!ok || this.writing) return;
		this.renaming = true;
		const from = this.path;
		try {
			const newPath = await invoke<string>('rename_track_file', { path: from, artist, title });
			this.path = newPath;
			playlistStore.renamePath(from, newPath);
			bumpStatsEpoch();
			this.renaming = false;
			this.reports.onSaved?.(newPath);
			// Edits not saved yet (a corrected title the file is now named after, the online
			// identification's tags) would go with the dialog: it stays, on the new name.
			if (writesNothing(writeArgs(newPath, $state.snapshot(this.fields) as MetadataFields, this.opened))) this.reports.onClose();
		} catch (e) {
			this.error = errorText(e);
			this.renaming = false;
		}
	}
}
