// The appearance choices of a window: six stores, the first four mirrored as marks on the
// root element that the global style sheet turns into properties. Each choice is kept in
// local storage (read first, so the first paint is right) and in the settings (read at
// start, wins, and is written on every later change). A choice made in another window of the
// program (the settings in a window of their own) reaches this one through local storage.
import { writable, type Writable } from 'svelte/store';
import { invoke, safeSetItem } from '$lib/shared/ipc';
import { saveShownSetting } from '$lib/settings/settingsStore';
import { followStoredKey } from '$lib/shared/storedElsewhere';
import { markText } from '$lib/shared/i18n';

export const THEMES = [
	{ id: 'tunecrest', label: 'Tunecrest Lime', tag: markText('Near-Black + Lime · modern (Standard)') },
	{ id: 'tunecrest-ice', label: 'Tunecrest Ice', tag: markText('Near-Black + Eisblau · ruhig') },
	{ id: 'tunecrest-amber', label: 'Tunecrest Amber', tag: markText('Near-Black + Bernstein · warm') },
	{ id: 'tunecrest-mono', label: 'Tunecrest Mono', tag: markText('Near-Black + Weiß · fast farblos') },
	{ id: 'classic', label: 'Classic LED', tag: markText('Grüne LED · konservativ') },
	{ id: 'amber', label: 'Amber Hi-Fi', tag: markText('80er Komponenten-Stereo · moderat') },
	{ id: 'synthwave', label: 'Synthwave', tag: markText('passt zum Logo · mutig') },
	{ id: 'aqua', label: 'Aqua Y2K', tag: markText('XP Luna + iMac G3 · mutig') },
	{ id: 'matrix', label: 'Matrix Terminal', tag: markText('Pure Mono · sehr mutig') }
] as const;

export type ThemeId = (typeof THEMES)[number]['id'];
export type Density = 'compact' | 'regular' | 'comfy';
export type Typo = 'mixed' | 'pixel' | 'mono';
export type TrackNameDisplay = 'fit' | 'marquee';

export const themeV7 = writable<ThemeId>('tunecrest');
export const density = writable<Density>('regular');
export const typo = writable<Typo>('mixed');
export const scanlines = writable<boolean>(false);
export const vuOn = writable<boolean>(true);
export const trackNameDisplay = writable<TrackNameDisplay>('fit');

/** After this long without a settings answer, changes are saved anyway. */
const LOADED_AFTER_MS = 200;

interface Choice<T> {
	store: Writable<T>;
	local: string;
	setting: string;
	/** The value a stored text stands for, or undefined when the text is not taken. */
	fromLocal(text: string | null): T | undefined;
	fromSetting(text: string | null): T | undefined;
	/** The root element's mark, where the choice has one. */
	mark?: (root: HTMLElement, value: T) => void;
}

function oneOf<T extends string>(values: readonly T[]) {
	return (text: string | null): T | undefined => (values.includes(text as T) ? (text as T) : undefined);
}
// A stored flag counts when its key exists; a setting only when it is a non-empty text.
const flagLocal = (text: string | null) => (text === null ? undefined : text === 'true');
const flagSetting = (text: string | null) => (text ? text === 'true' : undefined);
const attribute = (name: string) => (root: HTMLElement, value: string) => root.setAttribute(name, value);

const themeIds = THEMES.map((t) => t.id) as ThemeId[];
const CHOICES: Choice<never>[] = [
	{ store: themeV7, local: 'v8_appearance_theme', setting: 'appearance.v8.theme', fromLocal: oneOf(themeIds), fromSetting: oneOf(themeIds), mark: attribute('data-theme') },
	{ store: density, local: 'v8_appearance_density', setting: 'appearance.v8.density', fromLocal: oneOf<Density>(['compact', 'regular', 'comfy']), fromSetting: oneOf<Density>(['compact', 'regular', 'comfy']), mark: attribute('data-density') },
	{ store: typo, local: 'v8_appearance_typo', setting: 'appearance.v8.typo', fromLocal: oneOf<Typo>(['mixed', 'pixel', 'mono']), fromSetting: oneOf<Typo>(['mixed', 'pixel', 'mono']), mark: attribute('data-typo') },
	{
		store: scanlines,
		local: 'v8_appearance_scanlines',
		setting: 'appearance.v8.scanlines',
		fromLocal: flagLocal,
		fromSetting: flagSetting,
		mark: (root: HTMLElement, on: boolean) => (on ? root.setAttribute('data-scanlines', '') : root.removeAttribute('data-scanlines'))
	},
	{ store: vuOn, local: 'v8_appearance_vu', setting: 'appearance.v8.vu', fromLocal: flagLocal, fromSetting: flagSetting },
	{ store: trackNameDisplay, local: 'v8_appearance_trackname', setting: 'appearance.v8.trackname', fromLocal: oneOf<TrackNameDisplay>(['fit', 'marquee']), fromSetting: oneOf<TrackNameDisplay>(['fit', 'marquee']) }
] as unknown as Choice<never>[];

let loaded = false;

/**
 * Reads the six settings one after the other and applies them only when all six answered;
 * a failed read applies none and logs "[theme] hydrate failed". The page runs it once it
 * has started (the root layout's mount; see loadLanguageSetting) and the application root
 * once more.
 */
export async function loadAppearanceSettings(): Promise<void> {
	const answers: (string | null)[] = [];
	// A choice made while the answers are on their way (a slow start) is newer than they are.
	const asked = CHOICES.map((c) => changes.get(c) ?? 0);
	try {
		for (const c of CHOICES) answers.push(await invoke<string | null>('get_setting', { key: c.setting }));
		hydrating = true;
		try {
			CHOICES.forEach((c, i) => {
				const v = c.fromSetting(answers[i]);
				if (v !== undefined && (changes.get(c) ?? 0) === asked[i]) c.store.set(v);
			});
		} finally {
			hydrating = false;
		}
	} catch (e) {
		console.warn('[theme] hydrate failed', e);
	} finally {
		// The first read decides, whichever way it went; later changes are saved.
		clearTimeout(loadedTimer);
		loaded = true;
		// Chosen before that, a choice is in local storage only: the settings, which win at the
		// next start, would put the old one back.
		for (const save of [...unsaved.values()]) save();
		unsaved.clear();
	}
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
const g = globalThis as any;

function readLocal(key: string): string | null {
	try {
		return g.localStorage?.getItem(key) ?? null;
	} catch {
		return null; // a failing read counts as absent
	}
}

/** Set while a value another window stored is taken over: that window has written and saved it. */
let following = false;
/** Set while a choice whose save was refused goes back to the stored one: that one needs no save. */
let restoring = false;
/** Set while a settings read applies what it brought. */
let hydrating = false;
/** How often each choice changed other than by a settings read. */
const changes = new Map<Choice<never>, number>();
/** The saves of choices made before the store counted as loaded. */
const unsaved = new Map<Choice<never>, () => void>();

function startAppearance(): void {
	const root: HTMLElement = g.document.documentElement;
	for (const c of CHOICES) {
		const v = c.fromLocal(readLocal(c.local));
		if (v !== undefined) c.store.set(v);
	}
	for (const c of CHOICES) {
		let shown: unknown;
		c.store.subscribe((value: unknown) => {
			const before = shown;
			shown = value;
			c.mark?.(root, value as never);
			if (!hydrating) changes.set(c, (changes.get(c) ?? 0) + 1);
			// Saving it again from here could land after a newer choice of the other window.
			if (following) return;
			safeSetItem(c.local, String(value));
			if (restoring) return;
			// A choice the program refused to store goes back, here and in local storage (which
			// the next start and the other windows read), to the one it holds.
			const back = (stored: string | null) => {
				restoring = true;
				try {
					c.store.set(c.fromSetting(stored) ?? (before as never));
				} finally {
					restoring = false;
				}
			};
			const save = () => void saveShownSetting(c.setting, String(value), back, String(before));
			if (loaded) {
				unsaved.delete(c);
				save();
			} else if (!hydrating && changes.get(c)! > 1) unsaved.set(c, save);
		});
		followStoredKey(
			c.local,
			() => {
				const v = c.fromLocal(readLocal(c.local));
				if (v === undefined) return;
				following = true;
				try {
					c.store.set(v);
				} finally {
					following = false;
				}
			},
			g
		);
	}
	loadedTimer = setTimeout(() => (loaded = true), LOADED_AFTER_MS);
}

let loadedTimer: ReturnType<typeof setTimeout> | undefined;

/**
 * Calls `run` whenever the look that text is measured in changes: a theme, typography or
 * density chosen (here or in another window), or a web font of the page that finished
 * loading. A line fitted to its box once (the track name shrunk to fit, a marquee deciding
 * whether to scroll) is clipped or left too small after such a change, its box unchanged.
 * Returns the stop.
 */
export function onLookChange(run: () => void): () => void {
	const stops = [themeV7, typo, density].map((store) => {
		let first = true;
		return store.subscribe(() => {
			if (first) first = false;
			else run();
		});
	});
	const fonts = g.document?.fonts as Pick<EventTarget, 'addEventListener' | 'removeEventListener'> | undefined;
	fonts?.addEventListener?.('loadingdone', run);
	return () => {
		for (const stop of stops) stop();
		fonts?.removeEventListener?.('loadingdone', run);
	};
}

if (typeof g.document !== 'undefined' && g.document?.documentElement) startAppearance();

/**
 * Hands `take` the value of the CSS property `name` as `el` has it, now and again after each
 * change of the look: a density chosen in any window gives a list's rows another height, and
 * a list placing its rows by arithmetic has to know it. Returns the stop.
 */
export function followLookProperty(el: Element, name: string, take: (value: string) => void): () => void {
	const read = () => take(getComputedStyle(el).getPropertyValue(name));
	read();
	return onLookChange(read);
}

/** Calls `run` whenever `box` changes size or the look changes (onLookChange). Returns the stop. */
export function remeasureOn(box: Element, run: () => void): () => void {
	const stopLook = onLookChange(run);
	const observer = typeof g.ResizeObserver === 'function' ? (new g.ResizeObserver(() => run()) as ResizeObserver) : null;
	observer?.observe(box);
	return () => {
		stopLook();
		observer?.disconnect();
	};
}
