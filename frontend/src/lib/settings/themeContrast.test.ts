// Contrast of what the views draw, worked out from the themes' own properties in the global
// style sheet and the colours the components set, in every theme the appearance settings offer.
import { describe, expect, it } from 'vitest';
import appCss from '../../app.css?raw';
import { THEMES } from './appearance';

const sources = import.meta.glob('/src/lib/components/**/*.svelte', { query: '?raw', import: 'default', eager: true }) as Record<string, string>;
const src = (path: string) => {
	const text = sources[`/src/${path}`];
	if (text === undefined) throw new Error(`no ${path}`);
	return text;
};

type Rgba = [number, number, number, number];
type Rule = { selectors: string[]; decls: Map<string, string> };

/** The innermost rules of a style sheet, in order; good enough for flat theme and component styles. */
function rules(css: string): Rule[] {
	const out: Rule[] = [];
	for (const m of css.replace(/\/\*[\s\S]*?\*\//g, '').matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
		const decls = new Map<string, string>();
		for (const d of m[2].split(';')) {
			const at = d.indexOf(':');
			if (at > 0) decls.set(d.slice(0, at).trim(), d.slice(at + 1).trim());
		}
		out.push({ selectors: m[1].split(',').map((s) => s.trim().replace(/\s+/g, ' ')), decls });
	}
	return out;
}

function themeProps(theme: string): Map<string, string> {
	const props = new Map<string, string>();
	const own = [':root', `:root[data-theme='${theme}']`];
	if (theme.startsWith('tunecrest')) own.splice(1, 0, `:root[data-theme^='tunecrest']`);
	for (const sel of own)
		for (const r of rules(appCss)) if (r.selectors.includes(sel)) for (const [k, v] of r.decls) if (k.startsWith('--')) props.set(k, v);
	return props;
}

function splitTop(s: string): string[] {
	const parts: string[] = [];
	let depth = 0;
	let cur = '';
	for (const ch of s) {
		if (ch === '(') depth++;
		if (ch === ')') depth--;
		if (ch === ',' && depth === 0) {
			parts.push(cur.trim());
			cur = '';
		} else cur += ch;
	}
	parts.push(cur.trim());
	return parts;
}

function colour(value: string, props: Map<string, string>): Rgba {
	const v = value.trim();
	const hex = /^#([0-9a-f]+)$/i.exec(v);
	if (hex) {
		let h = hex[1];
		if (h.length <= 4) h = [...h].map((c) => c + c).join('');
		const n = (i: number) => parseInt(h.slice(i, i + 2), 16);
		return [n(0), n(2), n(4), h.length === 8 ? n(6) / 255 : 1];
	}
	if (v === 'transparent') return [0, 0, 0, 0];
	const fn = /^([a-z-]+)\((.*)\)$/i.exec(v);
	if (fn && fn[1] === 'var') {
		const [name, fallback] = splitTop(fn[2]);
		const own = props.get(name);
		if (own !== undefined) return colour(own, props);
		if (fallback !== undefined) return colour(fallback, props);
		throw new Error(`${name} is not set`);
	}
	if (fn && fn[1] === 'rgba') {
		const [r, g, b, a] = splitTop(fn[2]).map(Number);
		return [r, g, b, a];
	}
	if (fn && fn[1] === 'color-mix') {
		const [, a, b] = splitTop(fn[2]);
		const part = (s: string) => {
			const m = /^(.*?)\s+([\d.]+)%$/.exec(s);
			return m ? { c: colour(m[1], props), p: Number(m[2]) / 100 } : { c: colour(s, props), p: NaN };
		};
		const pa = part(a);
		const pb = part(b);
		const wa = Number.isNaN(pa.p) ? 1 - pb.p : pa.p;
		const wb = 1 - wa;
		const alpha = pa.c[3] * wa + pb.c[3] * wb;
		const ch = (i: number) => (alpha === 0 ? 0 : (pa.c[i] * pa.c[3] * wa + pb.c[i] * pb.c[3] * wb) / alpha);
		return [ch(0), ch(1), ch(2), alpha];
	}
	throw new Error(`not a colour: ${v}`);
}

function over(top: Rgba, base: Rgba): Rgba {
	const a = top[3];
	return [0, 1, 2].map((i) => top[i] * a + base[i] * (1 - a)).concat(1) as Rgba;
}

function luminance([r, g, b]: Rgba): number {
	const lin = (c: number) => {
		const s = c / 255;
		return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
	};
	return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

function ratio(a: Rgba, b: Rgba): number {
	const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
	return (hi + 0.05) / (lo + 0.05);
}

/** The colour a focused control is told apart by: its outline, or where a rule takes the outline
    away, the background it is given instead (laid over the surface it stands on). */
function focusIndicator(style: string, control: string, surface: Rgba, props: Map<string, string>): Rgba {
	const decls = new Map<string, string>();
	for (const r of rules(appCss)) if (r.selectors.includes(':focus-visible')) for (const [k, v] of r.decls) decls.set(k, v);
	for (const r of rules(style))
		if (r.selectors.some((s) => s === `${control}:focus` || s === `${control}:focus-visible`)) for (const [k, v] of r.decls) decls.set(k, v);
	const outline = decls.get('outline') ?? 'none';
	if (outline === 'none' || outline === '0') return over(colour(decls.get('background') ?? 'transparent', props), surface);
	const c = splitTop(outline.replace(/\s+(?![^(]*\))/g, ',')).find((t) => t.startsWith('#') || t.includes('('));
	return over(colour(c ?? 'currentColor', props), surface);
}

const componentStyle = (path: string) => /<style[^>]*>([\s\S]*?)<\/style>/.exec(src(path))?.[1] ?? '';

describe('focus indicators stand out from what they sit on in every theme (3:1)', () => {
	const cases = [
		{ what: 'a playlist menu item', file: 'lib/components/playlist/PlaylistMenu.svelte', control: 'button', surface: 'var(--chrome, #161a20)' }
	];
	for (const { id } of THEMES)
		it.each(cases)(`${id}: $what`, ({ file, control, surface }) => {
			const props = themeProps(id);
			const bg = over(colour(surface, props), colour(props.get('--bg')!, props));
			expect(ratio(focusIndicator(componentStyle(file), control, bg, props), bg)).toBeGreaterThanOrEqual(3);
		});
});

/** The colour a component's rule gives its text, faded by the rule's opacity; text the rule
    leaves uncoloured has the page's ink. */
function textColour(style: string, selector: string, props: Map<string, string>): Rgba {
	const decls = ruleDecls(style, selector);
	const [r, g, b, a] = colour(decls.get('color') ?? 'var(--ink)', props);
	return [r, g, b, a * Number(decls.get('opacity') ?? 1)];
}

function ruleDecls(style: string, selector: string): Map<string, string> {
	const decls = new Map<string, string>();
	for (const r of rules(style)) if (r.selectors.includes(selector)) for (const [k, v] of r.decls) decls.set(k, v);
	return decls;
}

describe('texts the components colour themselves keep 4.5:1 on the surfaces they stand on in every theme', () => {
	const surfaces = ['var(--chrome)', 'var(--chrome-2)', 'var(--bg)'];
	const cases = [
		{ what: 'the playlist stars', file: 'lib/components/playlist/PlaylistView.svelte', selector: '.stars' },
		{ what: 'the library stars', file: 'lib/components/library/LibraryTrackRow.svelte', selector: '.stars' },
		{ what: 'the database stars', file: 'lib/components/database/DatabasePanel.svelte', selector: '.stars' },
		{ what: 'the recently rated stars', file: 'lib/components/stats/RecentlyRatedList.svelte', selector: '.stars' },
		{ what: "the player's lit stars", file: 'lib/components/player/PlayerWindow.svelte', selector: '.star.on' },
		{ what: "the phone player's lit stars", file: 'lib/components/player/MobilePlayer.svelte', selector: ".stars button[aria-pressed='true']" },
		{ what: "the phone list's stars", file: 'lib/components/player/MobilePlayer.svelte', selector: '.row-stars' },
		{ what: 'the track info stars', file: 'lib/components/player/TrackInfoDialog.svelte', selector: '.stars' },
		{ what: "a playlist menu item's key", file: 'lib/components/playlist/PlaylistMenu.svelte', selector: '.hint' },
		{ what: "a library track's number", file: 'lib/components/library/LibraryTrackRow.svelte', selector: '.num' },
		{ what: "a queue entry's place", file: 'lib/components/queue/QueuePanel.svelte', selector: '.pos' },
		{ what: "a phone database row's path", file: 'lib/components/database/DatabasePanel.svelte', selector: '.mpath' },
		{ what: "the phone database sheet's path", file: 'lib/components/database/DatabasePanel.svelte', selector: '.sheet-path' },
		{ what: "the phone playlist's empty note", file: 'lib/components/player/MobilePlayer.svelte', selector: '.empty' },
		{ what: "the tag editor's notes", file: 'lib/components/player/TrackTagsEditor.svelte', selector: '.muted' },
		{ what: "the AI enrichment's current value", file: 'lib/components/dialogs/AiEnrichDialog.svelte', selector: '.cur' },
		{ what: "a library track's second line", file: 'lib/components/library/LibraryTrackRow.svelte', selector: '.line2' },
		{ what: "a library entry's count", file: 'lib/components/library/LibraryPanel.svelte', selector: '.meta' },
		{ what: "a queue entry's artist", file: 'lib/components/queue/QueuePanel.svelte', selector: '.text small' },
		{ what: "a phone playlist row's artist", file: 'lib/components/player/MobilePlayer.svelte', selector: '.row-artist' },
		{ what: "a phone menu row's note", file: 'lib/components/player/MobilePlayer.svelte', selector: '.more-row span' },
		{ what: "a tag's share", file: 'lib/components/player/TrackTagsEditor.svelte', selector: '.pct' },
		{ what: "the lyrics' source line", file: 'lib/components/lyrics/LyricsPanel.svelte', selector: 'footer' },
		{ what: 'a chip switched on', file: 'app.css', selector: '.btn-chip.on' }
	];
	for (const { id } of THEMES)
		it.each(cases)(`${id}: $what`, ({ file, selector }) => {
			const props = themeProps(id);
			const page = colour(props.get('--bg')!, props);
			const style = file === 'app.css' ? appCss : componentStyle(file);
			// a rule that tints its own background lays the tint over the surface
			const tint = ruleDecls(style, selector).get('background');
			for (const surface of surfaces) {
				let bg = over(colour(surface, props), page);
				if (tint) bg = over(colour(tint, props), bg);
				expect(ratio(over(textColour(style, selector, props), bg), bg), surface).toBeGreaterThanOrEqual(4.5);
			}
		});
});
