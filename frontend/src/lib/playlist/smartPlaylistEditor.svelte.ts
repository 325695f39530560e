// The smart playlist editor's state and actions: the saved list, the working copy, the
// preview and the one status line every action reports into. SmartPlaylistEditor draws it.
import { grouped, translate, translateBackend } from '../shared/i18n';
import { errorText } from '../shared/ipc';
import { confirm } from '../shared/confirm';
import { compareNatural } from '../shared/listHelpers';
import { playlistStore } from './playlistStore';
import { toastWithPlaylistUndo } from './playlistCommands';
import {
	defaultCondition,
	deleteSmartPlaylist,
	evaluateSmartPlaylist,
	fieldType,
	fromSaved,
	isNumberField,
	listSmartPlaylists,
	nestedOrGroup,
	newWorkingCopy,
	previewTrack,
	saveSmartPlaylist,
	withField,
	withoutChild,
	type PreviewEntry,
	type RuleCond,
	type RuleGroup,
	type SavedSmartPlaylist,
	type SmartPlaylist
} from './smartPlaylists';

const shownError = (e: unknown) => translateBackend(errorText(e));

export class SmartPlaylistEditorState {
	saved: SavedSmartPlaylist[] = $state([]);
	sp: SmartPlaylist = $state(newWorkingCopy());
	preview: PreviewEntry[] = $state([]);
	status = $state('');
	previewing = $state(false);
	private listToken = 0;

	/** The working copy as plain data, for the back end. */
	private copy = (): SmartPlaylist => $state.snapshot(this.sp) as SmartPlaylist;

	get group(): RuleGroup | null {
		return this.sp.rules.kind === 'group' ? this.sp.rules : null;
	}

	async loadList(): Promise<void> {
		const mine = ++this.listToken;
		try {
			const list = await listSmartPlaylists();
			if (mine !== this.listToken) return;
			// The working copy's playlist left the list, deleted on a paired device: saving it
			// under its id would update nothing and fail for good, so the edits could never be
			// kept. Without the id it is saved anew under its name.
			const id = this.sp.id;
			const gone = id !== null && this.saved.some((e) => e.id === id) && !list.some((e) => e.id === id);
			// The store answers in byte order, every capital before "a" and "Ärger" behind
			// "Zumba": the sidebar is read as a list of names and sorts like every other here.
			this.saved = [...list].sort((a, b) => compareNatural(a.name, b.name));
			if (gone) this.sp.id = null;
		} catch (e) {
			if (mine === this.listToken) this.status = translate('Fehler beim Laden: {error}', { error: shownError(e) });
		}
	}

	async runPreview(): Promise<void> {
		if (this.previewing) return;
		this.previewing = true;
		this.status = '';
		// The answer belongs to this working copy as it was asked about: another one opened
		// meanwhile keeps its own (empty) preview, and rules, order or limit changed while the
		// back end was busy would stand above tracks they do not select ("→ In Playlist" took them).
		const asked = this.sp;
		const sent = this.copy();
		const query = (sp: SmartPlaylist) => JSON.stringify([sp.rules, sp.limit_n, sp.order_by]);
		const unchanged = () => this.sp === asked && query(this.copy()) === query(sent);
		try {
			const found = await evaluateSmartPlaylist(sent);
			if (!unchanged()) return;
			this.preview = found;
			this.status = translate('{n} Track gefunden. | {n} Tracks gefunden.', { n: grouped(found.length) });
		} catch (e) {
			if (!unchanged()) return;
			this.preview = [];
			this.status = translate('Fehler: {error}', { error: shownError(e) });
		} finally {
			this.previewing = false;
		}
	}

	async save(): Promise<void> {
		if (!this.sp.name.trim()) {
			this.status = translate('Bitte zuerst einen Namen vergeben.');
			return;
		}
		// The store keeps the name as sent, while a paired device and this one's sync feed know
		// a playlist by its trimmed name: "Workout " beside "Workout" would stand twice here
		// and once there, and deleting one would delete the other on the device.
		this.sp.name = this.sp.name.trim();
		const saved = this.sp;
		// A new copy saved under the name of a saved playlist takes that playlist's place: its
		// rules, limit and order would be gone without a word and without an undo.
		const name = saved.name;
		if (saved.id === null && this.saved.some((e) => e.name === name)) {
			const ok = await confirm(translate('Eine Smart Playlist „{name}“ gibt es schon. Durch diese ersetzen?', { name }), {
				title: 'Smart Playlist ersetzen',
				confirmLabel: 'Ersetzen'
			});
			if (!ok) return;
		}
		// A saved playlist renamed to the name of another cannot take it (the store keeps one
		// playlist per name) and the store's refusal reads as a database fault: said in words,
		// with the working copy kept to be named anew.
		if (saved.id !== null && this.saved.some((e) => e.name === name && e.id !== saved.id)) {
			this.status = translate('Eine Smart Playlist „{name}“ gibt es schon. Bitte einen anderen Namen wählen.', { name });
			return;
		}
		try {
			const id = await saveSmartPlaylist(this.copy());
			// Only the copy that was saved takes the id: a copy opened or started meanwhile
			// would otherwise overwrite that playlist at its next save.
			saved.id = id;
			this.status = translate('Gespeichert (#{id}).', { id });
			await this.loadList();
		} catch (e) {
			// The playlist may be gone, deleted in another window: the list read anew shows so and
			// drops the copy's id, and the next save keeps the edits under their name. Without it
			// every save failed alike, and the edits could only be typed again into a new copy.
			await this.loadList();
			this.status = translate('Speichern fehlgeschlagen: {error}', { error: shownError(e) });
		}
	}

	/** A saved entry becomes the working copy; broken rule JSON leaves the current one. */
	open(entry: SavedSmartPlaylist): void {
		try {
			this.sp = fromSaved(entry);
		} catch (e) {
			// The parser's own message, as it stands.
			this.status = translate('Regel-JSON kaputt: {error}', { error: e instanceof Error ? e.message : String(e) });
			return;
		}
		this.preview = [];
		this.status = '';
	}

	async remove(entry: SavedSmartPlaylist): Promise<void> {
		const ok = await confirm('Diese Smart Playlist wirklich löschen?', { title: 'Smart Playlist löschen', confirmLabel: 'Löschen' });
		if (!ok) return;
		try {
			await deleteSmartPlaylist(entry.id);
			if (this.sp.id === entry.id) this.startNew();
			await this.loadList();
		} catch (e) {
			this.status = translate('Löschen fehlgeschlagen: {error}', { error: shownError(e) });
		}
	}

	startNew(): void {
		this.sp = newWorkingCopy();
		this.preview = [];
		this.status = '';
	}

	toPlaylist(): void {
		try {
			const before = playlistStore.getState();
			playlistStore.clear();
			playlistStore.addTracks(this.preview.map(previewTrack));
			this.status = translate('{n} Track in die Playlist übernommen. | {n} Tracks in die Playlist übernommen.', { n: grouped(this.preview.length) });
			// What it replaced comes back by the notice's undo; an empty playlist has nothing to give back.
			if (before.tracks.length > 0) toastWithPlaylistUndo(this.status, before, playlistStore);
		} catch (e) {
			this.status = translate('Übertragung fehlgeschlagen: {error}', { error: shownError(e) });
		}
	}

	// ---------------------------------------------------------- the top-level group

	private setGroup(next: RuleGroup): void {
		this.sp.rules = next;
	}
	setGroupOp(op: 'AND' | 'OR'): void {
		if (this.group) this.setGroup({ ...this.group, op });
	}
	changeField(index: number, field: string): void {
		const g = this.group;
		const cond = g?.children[index];
		if (!g || cond?.kind !== 'cond') return;
		this.setGroup({ ...g, children: g.children.map((c, k) => (k === index ? withField(cond, field) : c)) });
	}
	setValue(cond: RuleCond, raw: string): void {
		if (!isNumberField(cond.field)) {
			cond.value = raw;
			return;
		}
		// A number field reports "" while it is emptied or holds only a begun number ("-"):
		// a 0 written then would stand in the field at once, so nothing could be typed anew
		// and no negative number begun. The rule keeps its number until one is typed.
		// A whole-number field takes no fraction either: the store would cut it toward zero, and
		// "Rating ≥ 3.5" would take in the tracks rated 3. Its field then shows the rule's number.
		const n = Number(raw);
		if (raw.trim() !== '' && Number.isFinite(n) && (fieldType(cond.field) !== 'int' || Number.isInteger(n))) cond.value = n;
	}
	removeChild(index: number): void {
		if (this.group) this.setGroup(withoutChild(this.group, index));
	}
	addCondition(): void {
		if (this.group) this.setGroup({ ...this.group, children: [...this.group.children, defaultCondition()] });
	}
	addOrGroup(): void {
		if (this.group) this.setGroup({ ...this.group, children: [...this.group.children, nestedOrGroup()] });
	}
	/**
	 * The limit as typed, held to 1..10000; answers the text its field is to show, since a
	 * limit held to the bounds (or one that stays as it was) draws nothing anew, and the field
	 * went on showing a 0 or 10001 the playlist did not have.
	 */
	setLimit(raw: string): string {
		const n = Math.round(Number(raw));
		this.sp.limit_n = raw.trim() === '' || !Number.isFinite(n) ? null : Math.min(10000, Math.max(1, n));
		return this.sp.limit_n === null ? '' : String(this.sp.limit_n);
	}
}
