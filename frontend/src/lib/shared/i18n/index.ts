// Translations. Every text of the interface is written in German and that German text is
// its key: German shows the key (a key written for several takes its singular from de.ts
// for a count of one), English looks it up in the English table. Texts from the
// back end are German too and go through the pattern table instead.
//
// One module per window: the language store reads its local choice when the module loads,
// and the setting once the page has started (loadLanguageSetting).
import { derived, get, writable, type Readable } from 'svelte/store';
import { invoke, safeSetItem } from '$lib/shared/ipc';
import { saveShownSetting } from '$lib/settings/settingsStore';
import { followStoredKey } from '$lib/shared/storedElsewhere';
import { EN } from './en';
import { BACKEND_PATTERNS } from './patterns';
import { DE } from './de';

export type LangId = 'de' | 'en';
export type TranslateParams = Record<string, unknown>;
export type TranslateFn = (key: string, params?: TranslateParams) => string;
export type BackendTranslateFn = (text: string | null | undefined) => string;

export const LANGUAGES: readonly { id: LangId; label: string }[] = [
	{ id: 'de', label: 'Deutsch' },
	{ id: 'en', label: 'English' }
];

const LOCAL_KEY = 'v8_language';
const SETTING_KEY = 'appearance.v8.language';
/** Groups inside a matched back-end text are translated again, this many levels deep. */
const MAX_DEPTH = 3;

const isLang = (v: unknown): v is LangId => v === 'de' || v === 'en';

/** The chosen language of this window: "de" (the default) or "en". */
export const lang = writable<LangId>('de');

/** Marks a German text kept in data and translated only where it is shown. */
export function markText<T extends string>(key: T): T {
	return key;
}

function withoutSuffix(key: string): string {
	const at = key.indexOf('@@');
	return at < 0 ? key : key.slice(0, at);
}

/**
 * A count handed to a text that is written with the digit grouping of the language the text
 * is shown in ("12.345 Titel", "12,345 tracks"). A helper that is given a view's translate
 * function does not know that function's language, so the grouping is left to the text; a
 * plain number stays as it is, since not every number is a count (a decade, an id).
 */
export class Count {
	constructor(readonly value: number) {}
}
export const grouped = (n: number): Count => new Count(n);

/** Translates an interface text into `language` (a view passes its `$lang`, and follows a switch). */
export function translateIn(language: LangId, key: string, params?: TranslateParams): string {
	let text = (language === 'en' ? EN[key] : DE[key]) ?? withoutSuffix(key);
	if (!params) return text;
	const n = params.n instanceof Count ? params.n.value : params.n;
	if (typeof n === 'number' && text.includes(' | ')) {
		const [one, other] = text.split(' | ');
		text = n === 1 ? one : other;
	}
	return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) => {
		if (!Object.prototype.hasOwnProperty.call(params, name)) return whole;
		const value = params[name];
		return value instanceof Count ? countText(value.value, language) : String(value);
	});
}

/** Translates a text from the back end into `language` (a view passes its `$lang`, and follows a switch). */
export function translateBackendIn(language: LangId, text: string | null | undefined, depth = 0): string {
	if (!text) return '';
	if (language === 'de') return text;
	const fixed = EN[text];
	if (fixed !== undefined) return fixed;
	for (const { re, replacement } of BACKEND_PATTERNS) {
		const m = re.exec(text);
		if (!m) continue;
		const groups = m.map((g, i) => {
			if (i === 0 || !g) return g ?? '';
			return depth < MAX_DEPTH ? translateBackendIn(language, g, depth + 1) : g;
		});
		return replacement.replace(/\$(\d)/g, (_w, k: string) => (k === '0' ? '' : (groups[Number(k)] ?? '')));
	}
	return text;
}

/** Translates an interface text in the language chosen at call time (for code outside views). */
export const translate: TranslateFn = (key, params) => translateIn(get(lang), key, params);

/** Translates a text from the back end in the language chosen at call time. */
export const translateBackend: BackendTranslateFn = (text) => translateBackendIn(get(lang), text, 0);

/** The translate function of the current language: `$_`(key, params). */
export const _: Readable<TranslateFn> = derived(lang, (l) => (key: string, params?: TranslateParams) => translateIn(l, key, params));

/** The back-end text translate function of the current language: `$td`(text). */
export const td: Readable<BackendTranslateFn> = derived(lang, (l) => (text: string | null | undefined) => translateBackendIn(l, text, 0));

/** Locale of numbers for a language. */
export const numberLocale = (l: LangId): string => (l === 'en' ? 'en-US' : 'de-DE');
/** A count written the language's way: "12.345" in German, "12,345" in English. */
export const countText = (n: number, language: LangId = get(lang)): string => n.toLocaleString(numberLocale(language));
/** A number with `digits` decimals written the language's way: "44,1" in German, "44.1" in English. */
export const decimalText = (n: number, digits: number, language: LangId = get(lang)): string =>
	n.toLocaleString(numberLocale(language), { minimumFractionDigits: digits, maximumFractionDigits: digits });
/** Locale of dates for a language. */
export const dateLocale = (l: LangId): string => (l === 'en' ? 'en-GB' : 'de-DE');

// ---------------------------------------------------------------- start in a page

// eslint-disable-next-line @typescript-eslint/no-explicit-any
const g = globalThis as any;

let loaded = false;

/** Set while the language another window stored is taken over: that window has saved it. */
let following = false;
/** Set while a language whose save was refused goes back to the stored one: that one needs no save. */
let restoring = false;
/** Set while the settings read applies what it brought. */
let hydrating = false;
/** How often the language changed other than by the settings read. */
let changes = 0;
/** The save of a language chosen before the settings were read. */
let unsaved: (() => void) | null = null;

function readStored(): void {
	try {
		const stored = g.localStorage?.getItem(LOCAL_KEY);
		if (isLang(stored)) lang.set(stored);
	} catch {
		// no readable storage: the default stands
	}
}

function startLanguage(): void {
	readStored();
	let shown: LangId | undefined;
	lang.subscribe((id) => {
		const before = shown ?? id;
		shown = id;
		g.document.documentElement.lang = id;
		if (!hydrating) changes++;
		// Saved again from here, it could land after a newer choice of the other window.
		if (following) return;
		safeSetItem(LOCAL_KEY, id);
		if (restoring || hydrating) return;
		// A language the program refused to store goes back, here and in local storage (which
		// the next start and the other windows read), to the one it holds.
		const back = (stored: string | null) => {
			restoring = true;
			try {
				lang.set(isLang(stored) ? stored : before);
			} finally {
				restoring = false;
			}
		};
		const save = () => void saveShownSetting(SETTING_KEY, id, back, before);
		if (loaded) {
			unsaved = null;
			save();
		} else if (changes > 1) unsaved = save; // the first call shows the language read from local storage
	});
	// The language chosen in another window (the settings in a window of their own) is this
	// window's language too.
	followStoredKey(
		LOCAL_KEY,
		() => {
			following = true;
			try {
				readStored();
			} finally {
				following = false;
			}
		},
		g
	);
}

/**
 * Reads the language setting, which wins over the local value and is not written back;
 * every later change is saved. The page starts it once it has started (the root layout's
 * mount): in a browser the first call takes the token out of the address, which the
 * router would otherwise write back while it starts.
 */
export async function loadLanguageSetting(): Promise<void> {
	// A language chosen while the answer is on its way (a slow start) is newer than it is.
	const asked = changes;
	try {
		const value = await invoke<string | null>('get_setting', { key: SETTING_KEY });
		if (isLang(value) && changes === asked) {
			hydrating = true;
			try {
				lang.set(value);
			} finally {
				hydrating = false;
			}
		}
	} catch {
		// the local value stands
	} finally {
		loaded = true;
		// Chosen before that, it is in local storage only: the setting, which wins at the next
		// start, would put the old one back.
		const save = unsaved;
		unsaved = null;
		save?.();
	}
}

if (typeof g.document !== 'undefined' && g.document?.documentElement) startLanguage();
