// The language-model enrichment: proposals for year, release date, album and genre beside
// the current tags, and the write of the ticked ones. AiEnrichDialog draws it.
import { grouped, translate } from '../shared/i18n';
import { bumpStatsEpoch, errorText, invoke } from '../shared/ipc';
import { toast } from '../shared/toast';
import { showFileTags, undoWrites, writeLoggedTags } from '../player/metadataEdit';
import type { TrackMetadata } from '../shared/track';

export type EnrichField = 'year' | 'release_date' | 'album' | 'genre';

export const ENRICH_FIELDS: readonly { id: EnrichField; label: string; translated: boolean }[] = [
	{ id: 'year', label: 'Jahr', translated: true },
	{ id: 'release_date', label: 'Datum', translated: true },
	{ id: 'album', label: 'Album', translated: false },
	{ id: 'genre', label: 'Genre', translated: false }
];

export interface Proposal {
	path: string;
	year: number | null;
	release_date: string | null;
	album: string | null;
	genre: string | null;
	confidence: number;
	error: string | null;
}

export interface CurrentTags {
	year: string;
	album: string;
	genre: string;
}

const EMPTY_TAGS: CurrentTags = { year: '', album: '', genre: '' };

/** A proposal's value for a field, when it has one (a year, or a non-empty text). */
export function proposed(p: Proposal, f: EnrichField): string | number | null {
	const v = p[f];
	if (f === 'year') return typeof v === 'number' ? v : null;
	return typeof v === 'string' && v !== '' ? v : null;
}

export class AiEnrichState {
	fields: EnrichField[] = $state(['year', 'release_date', 'album', 'genre']);
	/** From the start: the dialog asks as soon as it opens. */
	loading = $state(true);
	error = $state('');
	proposals: Proposal[] = $state([]);
	current: Record<string, CurrentTags> = $state({});
	ticks: Record<string, Partial<Record<EnrichField, boolean>>> = $state({});
	writing = $state(false);
	private token = 0;

	/**
	 * Each file once: a playlist may hold a track twice, and a selection of both would ask
	 * for it twice, key two rows alike (which the table refuses) and write the file twice.
	 */
	readonly paths: readonly string[];

	constructor(paths: readonly string[]) {
		this.paths = [...new Set(paths)];
	}

	async load(): Promise<void> {
		const mine = ++this.token;
		this.loading = true;
		this.error = '';
		// The table is hidden while asking and after a failure, but "Bestätigen" counted and
		// wrote the previous answer's proposals: tags the user no longer saw went into files.
		this.proposals = [];
		this.ticks = {};
		try {
			const tags = await Promise.all(
				this.paths.map((path) =>
					invoke<TrackMetadata>('get_metadata', { path }).then(
						(m): CurrentTags => ({ year: m?.year ? String(m.year) : '', album: m?.album ?? '', genre: m?.genre ?? '' }),
						() => ({ ...EMPTY_TAGS })
					)
				)
			);
			const proposals = (await invoke<Proposal[] | null>('ai_enrich_metadata', { paths: [...this.paths], fields: [...this.fields] })) ?? [];
			if (mine !== this.token) return;
			this.current = Object.fromEntries(this.paths.map((p, i) => [p, tags[i]]));
			this.proposals = proposals;
			this.ticks = Object.fromEntries(
				proposals.map((p) => [p.path, Object.fromEntries(ENRICH_FIELDS.map(({ id }) => [id, proposed(p, id) !== null]))])
			);
		} catch (e) {
			if (mine === this.token) this.error = errorText(e);
		} finally {
			if (mine === this.token) this.loading = false;
		}
	}

	toggleField(f: EnrichField): void {
		this.fields = this.fields.includes(f) ? this.fields.filter((x) => x !== f) : ENRICH_FIELDS.map((x) => x.id).filter((x) => x === f || this.fields.includes(x));
	}

	/**
	 * What a proposal writes: a field counts only while it is selected in the field row, is
	 * ticked and has a value. A field deselected after the proposals arrived is hidden in the
	 * table, so it is not written either.
	 */
	writtenFields(p: Proposal): EnrichField[] {
		if (p.error) return [];
		return this.fields.filter((f) => this.ticks[p.path]?.[f] && proposed(p, f) !== null);
	}

	get toWrite(): Proposal[] {
		return this.proposals.filter((p) => this.writtenFields(p).length > 0);
	}

	/** Writes the ticked values one file after another; the callbacks run when done. */
	async confirm(onApplied: () => void, onClose: () => void): Promise<void> {
		if (this.writing) return;
		this.writing = true;
		const written: (number | null)[] = [];
		const retagged: string[] = [];
		let failed = 0;
		try {
			for (const p of this.toWrite) {
				const fields = this.writtenFields(p);
				const pick = (f: EnrichField) => (fields.includes(f) ? proposed(p, f) : null);
				const text = (f: EnrichField) => {
					const v = pick(f);
					return typeof v === 'string' ? v : null;
				};
				const year = pick('year');
				try {
					const entry = await writeLoggedTags({
						path: p.path,
						title: null,
						artist: null,
						album: text('album'),
						year: typeof year === 'number' ? year : null,
						trackNumber: null,
						genre: text('genre'),
						releaseDate: text('release_date')
					});
					written.push(entry);
					retagged.push(p.path);
				} catch (e) {
					failed++;
					console.error('write_track_metadata failed:', e);
				}
			}
			// As after a save in the tag editor: the playlist and the player showed the old album,
			// year and genre of the files just written until the list was loaded again.
			await Promise.all(retagged.map((path) => showFileTags(path, 'save')));
		} finally {
			this.writing = false;
		}
		const ok = written.length;
		bumpStatsEpoch();
		onApplied();
		onClose();
		if (ok > 0)
			toast.success(ok === 1 ? translate('1 Track aktualisiert.') : translate('{n} Track aktualisiert. | {n} Tracks aktualisiert.', { n: grouped(ok) }), {
				action: { label: translate('Rückgängig'), fn: () => undoWrites(written) }
			});
		if (failed > 0) toast.error(translate('{n} Track(s) konnten nicht geschrieben werden — Details in der Konsole.', { n: failed }));
	}
}
