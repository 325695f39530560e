// The user's free-form tags of one track: shown at once, written through, restored when
// the write fails. Completion, suggestion and quick-row choices are pure functions below.
import { get, writable, type Readable } from 'svelte/store';
import { composingKey } from '$lib/shared/inputMethod';
import { errorText, invoke } from '$lib/shared/ipc';
import { translate, type TranslateFn } from '$lib/shared/i18n';
import { invokeUntilNotBusy } from '$lib/player/playerStore';
import { playlistStore as defaultPlaylist, type PlaylistStore } from '$lib/playlist/playlistStore';

export const MAX_TAG_LENGTH = 64;
export const MAX_COMPLETIONS = 8;
export const QUICK_ROW_SIZE = 12;
export const DEFAULT_TAGS: readonly string[] = [
	'workout', 'focus', 'chillen', 'morgen', 'abend', 'party', 'auto', 'laufen', 'sommer', 'winter', 'nostalgie', 'entdeckt'
];

export interface TagUse {
	tag: string;
	count?: number;
}
export interface TagSuggestion {
	tag: string;
	facet: string;
	reason: string;
	confidence: number;
}

export const normaliseTag = (text: string) => text.trim().toLowerCase();

/**
 * The input cut to MAX_TAG_LENGTH characters as the back end counts them (code points):
 * a cut by UTF-16 units halves an emoji into a lone surrogate, which no JSON reader takes,
 * and refuses tags of astral characters the back end stores.
 */
export function clipTag(text: string): string {
	let units = 0;
	let chars = 0;
	for (const c of text) {
		if (chars === MAX_TAG_LENGTH) return text.slice(0, units);
		units += c.length;
		chars += 1;
	}
	return text;
}

/** Tags in use not on the track that begin with the input, then those containing it, 8 at most. */
export function completions(input: string, allTags: readonly TagUse[], trackTags: readonly string[]): string[] {
	const q = normaliseTag(input);
	if (q === '') return [];
	const own = new Set(trackTags);
	const candidates = allTags.map((t) => t.tag).filter((t) => !own.has(t));
	const prefix = candidates.filter((t) => t.startsWith(q));
	const inner = candidates.filter((t) => !t.startsWith(q) && t.includes(q));
	return [...prefix, ...inner].slice(0, MAX_COMPLETIONS);
}

/** The quick row: the most used tags not on the track, else the defaults not on it. */
export function quickRow(allTags: readonly TagUse[], trackTags: readonly string[]): string[] {
	const own = new Set(trackTags);
	const mine = allTags.map((t) => t.tag).filter((t) => !own.has(t));
	if (mine.length > 0) return mine.slice(0, QUICK_ROW_SIZE);
	return DEFAULT_TAGS.filter((t) => !own.has(t));
}

export const quickRowLabel = (allTags: readonly TagUse[]) => (allTags.length > 0 ? 'Deine Tags (meistgenutzt)' : 'Vorschläge');

export const confidenceText = (confidence: number, t: TranslateFn = translate) => t('{n} %', { n: Math.round(100 * (Number(confidence) || 0)) });

export function openSuggestions(suggestions: readonly TagSuggestion[], trackTags: readonly string[]): TagSuggestion[] {
	const own = new Set(trackTags);
	return suggestions.filter((s) => !own.has(String(s.tag).toLowerCase()));
}

/** What a key in the tag input does: move the highlight, add a tag, or nothing of ours. */
export type TagKeyAction = { highlight: number } | { add: string } | { closeList: true } | null;

/**
 * Arrow keys move the highlight through the completions, round about; Enter adds the
 * highlighted one or the input; Escape closes the completions shown, and only a second
 * one (none shown) is left to the dialog. Keys of an input method composing a text (the Enter that
 * takes a Japanese word into the field) are the method's: they add nothing half-written.
 */
export function tagKey(
	e: Pick<KeyboardEvent, 'key' | 'isComposing' | 'keyCode'>,
	matches: readonly string[],
	highlight: number,
	input: string
): TagKeyAction {
	if (composingKey(e)) return null;
	if (e.key === 'ArrowDown' && matches.length > 0) return { highlight: (highlight + 1) % matches.length };
	if (e.key === 'ArrowUp' && matches.length > 0) return { highlight: highlight <= 0 ? matches.length - 1 : highlight - 1 };
	if (e.key === 'Enter') return { add: highlight >= 0 && matches[highlight] ? matches[highlight] : input };
	if (e.key === 'Escape' && matches.length > 0) return { closeList: true };
	return null;
}

export interface TagsEditorState {
	trackTags: string[];
	allTags: TagUse[];
	suggestions: TagSuggestion[];
	suggestionsLoaded: boolean;
	/** Why the suggestions could not be read (a back-end text), or empty. */
	suggestionsError: string;
	loading: boolean;
	/** Whether `trackTags` holds the stored list; after a failed read it holds only this dialog's adds. */
	tagsRead: boolean;
	/** A back-end text (shown through its translation), or empty. */
	error: string;
}

export function createTagsEditor(path: string, playlist: PlaylistStore = defaultPlaylist) {
	const state = writable<TagsEditorState>({
		trackTags: [],
		allTags: [],
		suggestions: [],
		suggestionsLoaded: false,
		suggestionsError: '',
		loading: true,
		tagsRead: false,
		error: ''
	});
	const patch = (p: Partial<TagsEditorState>) => state.update((s) => ({ ...s, ...p }));
	let reading: Promise<void> | null = null;

	function readAllTags(): Promise<void> {
		return invoke<TagUse[] | null>('list_all_tags').then(
			(list) => patch({ allTags: Array.isArray(list) ? list.filter((t) => typeof t?.tag === 'string') : [] }),
			() => {}
		);
	}

	function readTrackTags(): Promise<void> {
		reading ??= invoke<string[] | null>('list_track_tags', { path })
			.then(
				(list) => patch({ trackTags: Array.isArray(list) ? list.map(String) : [], tagsRead: true }),
				(e) => patch({ error: errorText(e) })
			)
			.finally(() => {
				reading = null;
				patch({ loading: false });
			});
		return reading;
	}

	function open(): Promise<void> {
		const suggestions = invoke<TagSuggestion[] | null>('suggest_tags', { path }).then(
			(list) => patch({ suggestions: Array.isArray(list) ? list : [], suggestionsLoaded: true }),
			(e) => {
				console.error('suggest_tags failed:', e);
				// Said as such: "no suggestions, run the analysis" would send the user off to
				// analyse tracks when the statistics could not be read at all.
				patch({ suggestionsLoaded: true, suggestionsError: errorText(e) });
			}
		);
		return Promise.all([readTrackTags(), readAllTags(), suggestions]).then(() => undefined);
	}

	/**
	 * The playlist learns the list after a write went through. While the track's tags could not
	 * be read, the list shown holds only this dialog's adds: told as it is, the playlist would
	 * drop the track's other tags, so the stored list is read again and told once it comes.
	 */
	async function tellPlaylist(): Promise<void> {
		if (!get(state).tagsRead) await readTrackTags();
		if (get(state).tagsRead) playlist.updateTrackUserTags(path, get(state).trackTags);
	}

	// The writes of one tag go to the store in the order they were made: one tried again while
	// the store is busy would otherwise land after a later change of the same tag.
	const tagWrites = new Map<string, Promise<void>>();
	function writeTag(command: 'add_track_tag' | 'remove_track_tag', tag: string): Promise<void> {
		const write = (tagWrites.get(tag) ?? Promise.resolve()).then(() => invokeUntilNotBusy(command, { path, tag }));
		const done = write.catch(() => {});
		tagWrites.set(tag, done);
		void done.then(() => {
			if (tagWrites.get(tag) === done) tagWrites.delete(tag);
		});
		return write;
	}

	async function add(text: string): Promise<void> {
		const tag = normaliseTag(text);
		if (tag === '') return;
		const before = get(state).trackTags;
		const had = before.includes(tag);
		patch({ error: '', trackTags: had ? before : [...before, tag] });
		try {
			await writeTag('add_track_tag', tag);
			await tellPlaylist();
			await readAllTags();
		} catch (e) {
			state.update((s) => ({ ...s, error: errorText(e), trackTags: had ? s.trackTags : s.trackTags.filter((t) => t !== tag) }));
			// A write that succeeded meanwhile told the playlist a list with this tag.
			if (!had && get(state).tagsRead) playlist.updateTrackUserTags(path, get(state).trackTags);
		}
	}

	async function remove(tag: string): Promise<void> {
		const before = get(state).trackTags;
		patch({ error: '', trackTags: before.filter((t) => t !== tag) });
		try {
			await writeTag('remove_track_tag', tag);
			await tellPlaylist();
			await readAllTags();
		} catch (e) {
			// Only this tag comes back, before the first of its old followers still shown: the
			// whole list of before would undo what other adds and removes did meanwhile.
			const followers = before.slice(before.indexOf(tag) + 1);
			state.update((s) => {
				if (s.trackTags.includes(tag)) return { ...s, error: errorText(e) };
				const at = s.trackTags.findIndex((t) => followers.includes(t));
				const trackTags = at < 0 ? [...s.trackTags, tag] : [...s.trackTags.slice(0, at), tag, ...s.trackTags.slice(at)];
				return { ...s, error: errorText(e), trackTags };
			});
			// Those other writes told the playlist a list without this tag.
			if (get(state).tagsRead) playlist.updateTrackUserTags(path, get(state).trackTags);
		}
	}

	return { state: { subscribe: state.subscribe } as Readable<TagsEditorState>, open, add, remove };
}
