// Smart playlists: named rule trees over the statistics and tags, with an order and a limit,
// evaluated by the back end. Here: the working copy, its fields and operators, and the calls.
import { invoke } from '$lib/shared/ipc';
import { markText } from '$lib/shared/i18n';
import { placeholderTrack } from '$lib/frame/fileDrop';
import type { Track } from '$lib/shared/track';

export type FieldType = 'int' | 'real' | 'text' | 'tag' | 'lang';

export interface RuleGroup {
	kind: 'group';
	op: 'AND' | 'OR';
	children: RuleNode[];
}
export interface RuleCond {
	kind: 'cond';
	field: string;
	op: string;
	value: number | string;
}
export type RuleNode = RuleGroup | RuleCond;

export interface SmartPlaylist {
	id: number | null;
	name: string;
	rules: RuleNode;
	limit_n: number | null;
	order_by: string;
	created_at: string | null;
	updated_at: string | null;
}

export interface SavedSmartPlaylist {
	id: number;
	name: string;
	rules_json: string;
	limit_n: number | null;
	order_by: string;
	created_at: string | null;
	updated_at: string | null;
}

export interface PreviewEntry {
	path: string;
	title: string | null;
	artist: string | null;
	album: string | null;
	duration: number | null;
	rating: number | null;
	play_count: number | null;
}

export const FIELDS: readonly { value: string; label: string; type: FieldType }[] = [
	{ value: 'rating', label: 'Rating', type: 'int' },
	{ value: 'play_count', label: markText('Anzahl gespielt'), type: 'int' },
	{ value: 'skip_count', label: markText('Anzahl übersprungen'), type: 'int' },
	{ value: 'complete_count', label: markText('Komplett gehört'), type: 'int' },
	{ value: 'total_play_time', label: markText('Gesamt-Hörzeit (s)'), type: 'real' },
	{ value: 'duration', label: markText('Track-Länge (s)'), type: 'real' },
	{ value: 'last_played_days_ago', label: markText('Zuletzt gespielt (Tage)'), type: 'int' },
	{ value: 'rated_days_ago', label: markText('Zuletzt bewertet (Tage)'), type: 'int' },
	{ value: 'title', label: markText('Titel'), type: 'text' },
	{ value: 'artist', label: markText('Artist'), type: 'text' },
	{ value: 'album', label: 'Album', type: 'text' },
	{ value: 'tag', label: markText('Hat Tag'), type: 'tag' },
	{ value: 'ai_lyrics_language', label: markText('Lyrics-Sprache'), type: 'lang' }
];

const NUMBER_OPS = [
	{ value: '=', label: '=' },
	{ value: '!=', label: '≠' },
	{ value: '>', label: '>' },
	{ value: '<', label: '<' },
	{ value: '>=', label: '≥' },
	{ value: '<=', label: '≤' }
];
const OPS: Record<FieldType, readonly { value: string; label: string }[]> = {
	int: NUMBER_OPS,
	real: NUMBER_OPS,
	text: [
		{ value: 'contains', label: markText('enthält') },
		{ value: '=', label: markText('ist gleich') },
		{ value: '!=', label: markText('ist nicht') }
	],
	tag: [
		{ value: 'has', label: markText('vorhanden') },
		{ value: '!has', label: markText('nicht vorhanden') }
	],
	lang: [
		{ value: '=', label: '=' },
		{ value: '!=', label: '≠' }
	]
};

/** "Rating" and "Play Count" are names and stay as they are. */
export const ORDERS: readonly { value: string; label: string; translated: boolean }[] = [
	{ value: 'random', label: 'Zufällig@@order', translated: true },
	{ value: 'rating', label: 'Rating', translated: false },
	{ value: 'play_count', label: 'Play Count', translated: false },
	{ value: 'last_played', label: 'Zuletzt gespielt', translated: true },
	{ value: 'recently_added', label: 'Zuletzt hinzugefügt', translated: true },
	{ value: 'recently_rated', label: 'Zuletzt bewertet', translated: true },
	{ value: 'title', label: 'Titel (A→Z)', translated: true }
];

/** An unknown field counts as text. */
export const fieldType = (field: string): FieldType => FIELDS.find((f) => f.value === field)?.type ?? 'text';
export const operatorsFor = (field: string) => OPS[fieldType(field)] ?? [{ value: '=', label: '=' }];
export const isNumberField = (field: string) => ['int', 'real'].includes(fieldType(field));

export const defaultCondition = (): RuleCond => ({ kind: 'cond', field: 'rating', op: '>=', value: 4 });

export function newWorkingCopy(): SmartPlaylist {
	return { id: null, name: '', rules: { kind: 'group', op: 'AND', children: [defaultCondition()] }, limit_n: 50, order_by: 'random', created_at: null, updated_at: null };
}

/** A condition moved to another field: its type's first operator and an empty value. */
export function withField(cond: RuleCond, field: string): RuleCond {
	return { ...cond, field, op: operatorsFor(field)[0].value, value: isNumberField(field) ? 0 : '' };
}

/** The top-level group without one child; never empty (a default condition comes back). */
export function withoutChild(group: RuleGroup, index: number): RuleGroup {
	const children = group.children.filter((_, i) => i !== index);
	return { ...group, children: children.length > 0 ? children : [defaultCondition()] };
}

export const nestedOrGroup = (): RuleGroup => ({ kind: 'group', op: 'OR', children: [defaultCondition()] });

/**
 * An operator in the spelling the editor offers, where the back end reads another alike: a
 * group's "and"/"or" in any case, a tag rule's "=" and "!=". The choice showed nothing for
 * them, so a rule that leaves out the tagged tracks read like one that keeps them.
 */
function offeredOp(n: RuleNode): RuleNode {
	if (n.kind === 'group' && typeof n.op === 'string' && /^(and|or)$/i.test(n.op)) return { ...n, op: n.op.toUpperCase() as RuleGroup['op'] };
	if (n.kind === 'cond' && fieldType(n.field) === 'tag' && (n.op === '=' || n.op === '!=')) return { ...n, op: n.op === '=' ? 'has' : '!has' };
	return n;
}

/**
 * A condition's value as its field's input holds it: a number for a number field, a text for
 * a known field of the others. The back end refuses a rating of "4" (a text) or a title of
 * 1999 (a number), while the input showed 4 and 1999 as if nothing were amiss. A field this
 * editor does not know keeps its value, and so does any value that is no number or text.
 */
function inputValue(c: RuleCond): RuleCond {
	const known = FIELDS.some((f) => f.value === c.field);
	if (isNumberField(c.field)) {
		if (typeof c.value === 'string' && /^\s*-?\d+(\.\d+)?\s*$/.test(c.value)) return { ...c, value: Number(c.value) };
	} else if (known && typeof c.value === 'number' && Number.isFinite(c.value)) return { ...c, value: String(c.value) };
	return c;
}

/**
 * A stored node in the form the editor works on. The back end reads a node also as an array
 * of its kind and its fields in order (["group", op, children], ["cond", field, op, value]),
 * at any level: a tree stored so evaluates, and is shown and edited like any other here.
 * Anything else is left as it is, for the back end to answer; but a group's rule that is no
 * node throws, since the editor draws each rule of a group by its kind: a paired device's
 * rules are stored as they came, and a null among them, or a group without its list of
 * rules, broke the whole editor as the playlist was opened.
 */
export function ruleNode(v: unknown): RuleNode {
	if (Array.isArray(v)) {
		if (v[0] === 'group' && v.length === 3 && Array.isArray(v[2])) return offeredOp({ kind: 'group', op: v[1], children: v[2].map(groupRule) });
		if (v[0] === 'cond' && v.length === 4) return offeredOp(inputValue({ kind: 'cond', field: v[1], op: v[2], value: v[3] }));
	} else if (v && typeof v === 'object') {
		const n = v as RuleNode;
		if (n.kind === 'group' && Array.isArray(n.children)) return offeredOp({ ...n, children: n.children.map(groupRule) });
		if (n.kind === 'cond') return offeredOp(inputValue(n));
	}
	return v as RuleNode;
}

function groupRule(v: unknown): RuleNode {
	const n = ruleNode(v);
	if (n && typeof n === 'object' && (n.kind === 'cond' || (n.kind === 'group' && Array.isArray(n.children)))) return n;
	throw notARule(v);
}

function notARule(v: unknown): Error {
	const what = v === null ? 'null' : Array.isArray(v) || typeof v === 'object' ? JSON.stringify(v) : typeof v;
	return new Error(`invalid type: ${what.length > 60 ? `${what.slice(0, 60)}…` : what}, expected a rule group or condition`);
}

/**
 * A saved entry as a working copy; throws the parser's error for broken rule JSON, and one
 * in its words for JSON that is no rule at all (null, a number, a text): the editor reads
 * the root's kind, and a null root broke the whole editor. A root that is one condition, as
 * the back end reads it too, becomes an AND group of it, the same rule: only a group's
 * children can be edited here, and such a playlist showed no rule and took none added.
 */
export function fromSaved(entry: SavedSmartPlaylist): SmartPlaylist {
	const parsed: unknown = JSON.parse(entry.rules_json);
	if (parsed === null || typeof parsed !== 'object') throw notARule(parsed);
	// A root that says it is a group and has no list of rules showed none and took none added.
	const group = Array.isArray(parsed) ? parsed[0] === 'group' : (parsed as { kind?: unknown }).kind === 'group';
	const root = group ? groupRule(parsed) : ruleNode(parsed);
	const rules: RuleNode = root.kind === 'cond' ? { kind: 'group', op: 'AND', children: [root] } : root;
	return { id: entry.id, name: entry.name, rules, limit_n: entry.limit_n, order_by: entry.order_by, created_at: entry.created_at, updated_at: entry.updated_at };
}

export const listSmartPlaylists = () => invoke<SavedSmartPlaylist[] | null>('smart_playlist_list').then((l) => l ?? []);
/** The inline playlist's tracks; `offset` skips that many, for lists loaded page by page. */
export const evaluateSmartPlaylist = (sp: SmartPlaylist, offset?: number) =>
	invoke<PreviewEntry[] | null>('smart_playlist_evaluate', { id: null, inline: { ...sp, id: null }, ...(offset === undefined ? {} : { offset }) }).then((l) => l ?? []);
export const saveSmartPlaylist = (sp: SmartPlaylist) => invoke<number>('smart_playlist_save', { sp });
export const deleteSmartPlaylist = (id: number) => invoke('smart_playlist_delete', { id });

/**
 * A preview entry as a playlist track: path, title, artist, album and duration. The store
 * answers 0 for a length it does not know: the track is then without one, so that the
 * playlist reads it from the file.
 */
export function previewTrack(e: PreviewEntry): Track {
	const duration = typeof e.duration === 'number' && e.duration > 0 ? e.duration : null;
	const t: Track = { ...placeholderTrack(e.path), title: null, duration };
	if (e.title) t.title = e.title;
	if (e.artist) t.artist = e.artist;
	if (e.album) t.album = e.album;
	return t;
}

export const PREVIEW_ROWS = 100;
