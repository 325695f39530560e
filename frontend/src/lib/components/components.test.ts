// The markup of the widgets and dialogs, rendered on the server side: names, roles and
// texts as the views give them, and outside texts shown as text, never as markup.
import { afterEach, describe, expect, it } from 'vitest';
import { render } from 'svelte/server';
import { parse } from 'svelte/compiler';
import { confirm, confirmKey, resolveConfirm } from '../shared/confirm';
import { dismissToast, toast, toasts } from '../shared/toast';
import { get } from 'svelte/store';
import { lang } from '../shared/i18n';
import ConfirmDialog from './ConfirmDialog.svelte';
import Icon from './Icon.svelte';
import Chip from './Chip.svelte';
import ToastList from './ToastList.svelte';
import WaveformSeekBar from './WaveformSeekBar.svelte';
import FitText from './FitText.svelte';
import Marquee from './Marquee.svelte';
import BottomSheet from './BottomSheet.svelte';
import { createRawSnippet } from 'svelte';
import { describedControls } from '../shared/testing/descriptions';

afterEach(() => {
	resolveConfirm(false);
	for (const t of get(toasts)) dismissToast(t.id);
});

describe('widgets', () => {
	it('draws known icons in the text colour and nothing for an unknown name', () => {
		const { body } = render(Icon, { props: { name: 'play', size: 20 } });
		expect(body).toContain('width="20"');
		expect(body).toContain('fill="currentColor"');
		expect(render(Icon, { props: { name: 'search' } }).body).toContain('fill="none"');
		expect(render(Icon, { props: { name: 'no-such-icon' } }).body).not.toContain('<svg');
		expect(render(Icon, { props: { name: 'toString' } }).body).not.toContain('<svg');
	});

	it('marks chips with their variant', () => {
		expect(render(Chip, { props: { variant: 'led' } }).body).toContain('class="chip chip-led"');
	});

	it('is an accessible slider over the track', () => {
		const { body } = render(WaveformSeekBar, { props: { path: '', duration: 187.6, position: 42.4 } });
		expect(body).toContain('role="slider"');
		expect(body).toContain('aria-label="Track-Position"');
		expect(body).toContain('aria-valuemax="188"');
		expect(body).toContain('aria-valuenow="42"');
		expect(body).toContain('aria-valuetext="00:42 von 03:07"');
		expect(body).toContain('height: 52px');
		lang.set('en');
		expect(render(WaveformSeekBar, { props: { path: '', duration: 187.6, position: 42.4 } }).body).toContain('aria-valuetext="00:42 of 03:07"');
		lang.set('de');
	});

	it.each([FitText, Marquee])('shows tag texts as text', (View) => {
		const { body } = render(View, { props: { text: '<img src=x onerror=alert(1)>' } });
		expect(body).not.toContain('<img');
		expect(body).toContain('&lt;img');
	});
});

describe('dialogs', () => {
	it('shows the question with its defaults and the back end\'s text as text', () => {
		void confirm('Datei <b>löschen</b>?');
		const { body } = render(ConfirmDialog);
		expect(body).toContain('Bestätigung');
		expect(body).toContain('Abbrechen');
		expect(body).toContain('>OK<');
		expect(body).toContain('Datei &lt;b>löschen&lt;/b>?');
	});

	it.each([
		['Escape', false, false, 'no'],
		['Enter', false, false, 'yes'],
		// a focused button answers for itself: Enter on "Abbrechen" is a no
		['Enter', false, true, null],
		// the Enter that asked (held on a delete button) repeats: it answers nothing, and does
		// not press the confirm button that took the focus either
		['Enter', true, false, 'hold'],
		['Enter', true, true, 'hold'],
		['Tab', false, false, null]
	] as const)('the question takes %s (repeat %s, on its button %s) as %s', (key, repeat, onButton, does) => {
		expect(confirmKey(key, repeat, onButton)).toBe(does);
	});

	it('names a sheet with the words it is given, so a track or station called "Mehr" keeps its name in English', () => {
		lang.set('en');
		try {
			const children = createRawSnippet(() => ({ render: () => '<p>x</p>' }));
			for (const label of ['Mehr', 'Einstellungen', 'Sortieren und filtern']) {
				expect(render(BottomSheet, { props: { label, onClose: () => {}, children } }).body).toContain(`aria-label="${label}"`);
			}
		} finally {
			lang.set('de');
		}
	});

	it('lists toasts with their close button, read out by live regions that are there before the first', () => {
		// A live region inserted together with its first notice is not read out; one that
		// re-reads all standing notices with each new one buries the new one.
		const regions = (html: string) => {
			const strip = html.replace(/<!--[^>]*-->/g, '');
			const inside = (role: string) => strip.match(new RegExp(`<div class="read-out[^"]*" role="${role}" aria-atomic="false">([^]*?)</div>`))?.[1];
			return { polite: inside('status'), assertive: inside('alert') };
		};
		const empty = render(ToastList).body;
		expect(regions(empty)).toEqual({ polite: '', assertive: '' });
		expect(empty).not.toContain('class="toast ');
		toast.error('Fehler: <script>x</script>', { action: { label: 'Rückgängig', fn: () => {} } });
		const { body } = render(ToastList);
		expect(body).toContain('class="toast toast-error');
		expect(body).toContain('aria-label="Schließen"');
		expect(body).toContain('Rückgängig');
		expect(body).not.toContain('<script>');
		// An error breaks in on the reader; a passing notice waits until it has finished.
		toast.success('Export abgeschlossen');
		toast.info('Ordner gescannt');
		expect(regions(render(ToastList).body)).toEqual({
			polite: '<p>Export abgeschlossen</p><p>Ordner gescannt</p>',
			assertive: '<p>Fehler: &lt;script>x&lt;/script></p>'
		});
	});
});

describe('names', () => {
	// A list's rows have the same buttons: a reader moving through them hears each one's label
	// followed by its row, not the same words again and again.
	it.each([
		[
			'the notices',
			async () => {
				toast.info('Ordner gescannt');
				toast.error('Export fehlgeschlagen');
				return { view: ToastList, props: {} };
			},
			/<button[^>]*class="toast-close[^"]*"[^>]*>/,
			[
				['Schließen', 'Ordner gescannt'],
				['Schließen', 'Export fehlgeschlagen']
			]
		],
		[
			'the keyboard shortcuts',
			async () => ({ view: (await import('./settings/ShortcutEditor.svelte')).default, props: {} }),
			// the buttons of the first two rows
			/(?<=data-action="(?:play_pause|stop)">(?:(?!<\/div>)[^])*)<button[^>]*>/,
			['Play / Pause', 'Stop'].flatMap((a) => ['Aufnehmen', 'Zurücksetzen'].map((b) => [b, a]))
		],
		[
			'the library tracks',
			async () => ({
				view: (await import('./library/LibraryTrackRow.svelte')).default,
				props: {
					tracks: [
						{ path: '/m/a.mp3', title: 'Eisblau', duration: 60 },
						{ path: '/m/Nordlicht.flac', title: null, duration: 60 }
					],
					selected: new Set<string>(),
					ratings: {},
					onPlay: () => {},
					onSelect: () => {},
					onPurge: () => {},
					inPlaylist: () => false,
					onTogglePlaylist: () => {}
				}
			}),
			/<button[^>]*aria-label="[^"]*"[^>]*>/,
			['Eisblau', 'Nordlicht'].flatMap((t) => ['Auswählen', 'Zur Playlist hinzufügen', 'Endgültig löschen'].map((b) => [b, t]))
		]
	])("names the row of each of %s' buttons", async (_, setup, row, expected) => {
		const { view, props } = await setup();
		const body = render(view as import('svelte').Component<Record<string, unknown>>, { props }).body;
		expect(describedControls(body, row)).toEqual(expected);
	});

	// A name on an element without a role is not read out: the reader reads what is inside,
	// so a 3-star rating drawn as three stars and two dim ones is read as five stars, and a
	// favourite's heart as "black heart suit" or nothing at all.
	it('names no element that has no role to carry the name', () => {
		const GENERIC = new Set(['span', 'div', 'p', 'b', 'i', 'em', 'strong', 'small']);
		const views = import.meta.glob('/src/**/*.svelte', { query: '?raw', import: 'default', eager: true }) as Record<string, string>;
		const unnamed: string[] = [];
		for (const [file, source] of Object.entries(views)) {
			const visit = (node: unknown): void => {
				if (!node || typeof node !== 'object') return;
				if (Array.isArray(node)) return node.forEach(visit);
				const n = node as { type?: string; name?: string; start?: number; attributes?: { type: string; name: string }[] };
				if (n.type === 'RegularElement' && GENERIC.has(n.name ?? '')) {
					const attrs = (n.attributes ?? []).filter((a) => a.type === 'Attribute').map((a) => a.name);
					if (attrs.some((a) => a === 'aria-label' || a === 'aria-labelledby') && !attrs.includes('role'))
						unnamed.push(`${file}:${source.slice(0, n.start).split('\n').length} <${n.name}>`);
				}
				for (const [k, v] of Object.entries(node)) if (k !== 'parent') visit(v);
			};
			visit(parse(source, { modern: true }).fragment);
		}
		expect(unnamed).toEqual([]);
	});

	// A range input reads its raw value ("0.75", "187.5"), not the time or the percentage the
	// view shows beside it: each one says what is shown.
	it('gives every range a spoken value', () => {
		const views = import.meta.glob('/src/**/*.svelte', { query: '?raw', import: 'default', eager: true }) as Record<string, string>;
		const raw: string[] = [];
		for (const [file, source] of Object.entries(views)) {
			const visit = (node: unknown): void => {
				if (!node || typeof node !== 'object') return;
				if (Array.isArray(node)) return node.forEach(visit);
				const n = node as { type?: string; name?: string; start?: number; attributes?: { type: string; name: string; value?: { data?: string }[] }[] };
				if (n.type === 'RegularElement' && n.name === 'input') {
					const attrs = (n.attributes ?? []).filter((a) => a.type === 'Attribute');
					const range = attrs.some((a) => a.name === 'type' && Array.isArray(a.value) && a.value[0]?.data === 'range');
					if (range && !attrs.some((a) => a.name === 'aria-valuetext')) raw.push(`${file}:${source.slice(0, n.start).split('\n').length}`);
				}
				for (const [k, v] of Object.entries(node)) if (k !== 'parent') visit(v);
			};
			visit(parse(source, { modern: true }).fragment);
		}
		expect(raw).toEqual([]);
	});

	// The chosen theme, density, filter chip or timeline day, a favourite, an open options
	// row and the lyric line being sung or the track playing are drawn by a class alone; a
	// reader hears nothing of it unless the element says so as well. A tab's spread
	// attributes say it with aria-selected.
	it.each([
		['settings/AppearanceSection.svelte', 'button', 'on', 'aria-pressed'],
		['dialogs/SmartPlaylistEditor.svelte', 'button', 'current', 'aria-current'],
		['recommendations/SoundProfileView.svelte', 'button', 'picked', 'aria-pressed'],
		['lyrics/LyricsPanel.svelte', 'p', 'current', 'aria-current'],
		['playlist/PlaylistView.svelte', 'button', 'active', 'aria-pressed'],
		['library/LibraryPanel.svelte', 'button', 'active', 'aria-pressed aria-expanded aria-selected'],
		['radio/RadioPanel.svelte', 'button', 'active', 'aria-pressed'],
		['radio/RadioPanel.svelte', 'button', 'fav', 'aria-pressed'],
		['radio/RadioSearch.svelte', 'button.chip', 'active', 'aria-pressed'],
		['recommendations/RecommendationCard.svelte', 'button', 'on', 'aria-current'],
		['playlist/PlaylistView.svelte', 'div', 'current', 'aria-current'],
		['playlist/PlaylistView.svelte', 'div', 'sorted', 'aria-sort'],
		['library/LibraryTrackRow.svelte', 'div', 'playing', 'aria-current'],
		['database/DatabasePanel.svelte', 'div', 'playing', 'aria-current'],
		['database/DatabasePanel.svelte', 'li', 'playing', 'aria-current']
	])('%s tells its chosen %s.%s by more than its look', (file, element, mark, attributes) => {
		const told = (a: { type: string; name: string; expression?: { type: string; callee?: { name?: string } } }) =>
			(a.type === 'Attribute' && attributes.split(' ').includes(a.name)) ||
			(a.type === 'SpreadAttribute' && a.expression?.type === 'CallExpression' && a.expression.callee?.name === 'tabAttributes' && attributes.includes('aria-selected'));
		const source = (import.meta.glob('/src/lib/components/**/*.svelte', { query: '?raw', import: 'default', eager: true }) as Record<string, string>)[`/src/lib/components/${file}`];
		const marked: { line: number; told: boolean }[] = [];
		const visit = (node: unknown): void => {
			if (!node || typeof node !== 'object') return;
			if (Array.isArray(node)) return node.forEach(visit);
			const n = node as { type?: string; name?: string; start?: number; attributes?: { type: string; name: string }[] };
			const [tag, cls] = element.split('.');
			const ofClass = (n.attributes ?? []).some((a) => a.type === 'Attribute' && a.name === 'class' && JSON.stringify(a).includes(cls ?? ''));
			if (n.type === 'RegularElement' && n.name === tag && (!cls || ofClass) && (n.attributes ?? []).some((a) => a.type === 'ClassDirective' && a.name === mark))
				marked.push({ line: source.slice(0, n.start).split('\n').length, told: (n.attributes ?? []).some(told) });
			for (const [k, v] of Object.entries(node)) if (k !== 'parent') visit(v);
		};
		visit(parse(source, { modern: true }).fragment);
		expect(marked.length).toBeGreaterThan(0);
		expect(marked.filter((m) => !m.told)).toEqual([]);
	});

	// The focus stays in the field while the arrows move the highlight through a list of
	// completions: a reader hears the highlighted one only when the field points at it.
	it('ties every list of completions to the field whose arrows move through it', () => {
		const views = import.meta.glob('/src/**/*.svelte', { query: '?raw', import: 'default', eager: true }) as Record<string, string>;
		const loose: string[] = [];
		for (const [file, source] of Object.entries(views)) {
			const lists: string[] = [];
			const fields: string[] = [];
			const visit = (node: unknown): void => {
				if (!node || typeof node !== 'object') return;
				if (Array.isArray(node)) return node.forEach(visit);
				const n = node as { type?: string; name?: string; attributes?: { type: string; name: string; start: number; end: number }[] };
				if (n.type === 'RegularElement') {
					const attrs = (n.attributes ?? []).filter((a) => a.type === 'Attribute');
					const value = (name: string) => attrs.filter((a) => a.name === name).map((a) => source.slice(a.start, a.end).slice(name.length + 1))[0] ?? '';
					if (value('role') === '"listbox"') lists.push(value('id'));
					if (n.name === 'input' && value('role') === '"combobox"' && value('aria-activedescendant')) fields.push(value('aria-controls'));
				}
				for (const [k, v] of Object.entries(node)) if (k !== 'parent') visit(v);
			};
			visit(parse(source, { modern: true }).fragment);
			for (const id of lists) if (!id || !fields.includes(id)) loose.push(file);
		}
		expect(loose).toEqual([]);
	});

	// A menu promises a reader that the arrows walk its items and Escape closes it. One drawn by
	// hand (the volume slider's presets, opened with the context-menu key) left the focus on the
	// slider: the arrows turned the volume and Escape did nothing.
	it('draws every menu with the one menu that takes the focus, the arrows and Escape', () => {
		const views = import.meta.glob('/src/**/*.svelte', { query: '?raw', import: 'default', eager: true }) as Record<string, string>;
		const own: string[] = [];
		for (const [file, source] of Object.entries(views)) {
			if (file.endsWith('/PlaylistMenu.svelte')) continue;
			const visit = (node: unknown): void => {
				if (!node || typeof node !== 'object') return;
				if (Array.isArray(node)) return node.forEach(visit);
				const n = node as { type?: string; start?: number; attributes?: { type: string; name: string; start: number; end: number }[] };
				if (n.type === 'RegularElement') {
					const role = (n.attributes ?? []).find((a) => a.type === 'Attribute' && a.name === 'role');
					if (role && /^role="menu(item)?"$/.test(source.slice(role.start, role.end))) own.push(`${file}:${source.slice(0, n.start).split('\n').length}`);
				}
				for (const [k, v] of Object.entries(node)) if (k !== 'parent') visit(v);
			};
			visit(parse(source, { modern: true }).fragment);
		}
		expect(own).toEqual([]);
	});

	// A button that says it is running ("Suche…") is the one that was pressed: disabled for the
	// time, it dropped the focus to the page, where a reader lost the place and Space played
	// or paused the music. It is marked unavailable instead and ignores a second press.
	it('keeps a button focusable while it shows its own run', () => {
		const views = import.meta.glob('/src/**/*.svelte', { query: '?raw', import: 'default', eager: true }) as Record<string, string>;
		const dropping: string[] = [];
		for (const [file, source] of Object.entries(views)) {
			// The shortcut recorder's button is no run: the next key pressed is the shortcut it records.
			if (file.endsWith('/ShortcutEditor.svelte')) continue;
			const visit = (node: unknown): void => {
				if (!node || typeof node !== 'object') return;
				if (Array.isArray(node)) return node.forEach(visit);
				const n = node as { type?: string; name?: string; start: number; attributes?: { type: string; name: string; value?: unknown }[]; fragment?: { nodes: { start: number; end: number }[] } };
				if (n.type === 'RegularElement' && n.name === 'button') {
					const disabled = (n.attributes ?? []).find((a) => a.type === 'Attribute' && a.name === 'disabled');
					const value = disabled?.value as { type?: string; expression?: { start: number; end: number } } | undefined;
					const kids = n.fragment?.nodes ?? [];
					if (value?.type === 'ExpressionTag' && value.expression && kids.length > 0) {
						const flag = source.slice(value.expression.start, value.expression.end).replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
						const label = source.slice(kids[0].start, kids[kids.length - 1].end);
						if (new RegExp(`\\{\\s*${flag}\\b`).test(label)) dropping.push(`${file}:${source.slice(0, n.start).split('\n').length}`);
					}
				}
				for (const [k, v] of Object.entries(node)) if (k !== 'parent') visit(v);
			};
			visit(parse(source, { modern: true }).fragment);
		}
		expect(dropping).toEqual([]);
	});

	// A button that shows only "…" while it works is named "…" for that time: a reader heard
	// a dimmed "horizontal ellipsis" in place of "Bericht" or "Anwenden".
	it('keeps the name of a button that shows only a busy mark', () => {
		const views = import.meta.glob('/src/**/*.svelte', { query: '?raw', import: 'default', eager: true }) as Record<string, string>;
		const wordless = (v: unknown) => typeof v === 'string' && !/[\p{L}\p{N}]/u.test(v);
		const nameless: string[] = [];
		for (const [file, source] of Object.entries(views)) {
			const visit = (node: unknown): void => {
				if (!node || typeof node !== 'object') return;
				if (Array.isArray(node)) return node.forEach(visit);
				const n = node as { type?: string; name?: string; start?: number; attributes?: { type: string; name: string }[]; fragment?: { nodes: { type: string; expression?: { type: string; consequent?: { value?: unknown }; alternate?: { value?: unknown } } }[] } };
				if (n.type === 'RegularElement' && n.name === 'button') {
					// the button's whole text is the one choice between a busy mark and its label
					const parts = (n.fragment?.nodes ?? []).filter((c) => !(c.type === 'Text' && wordless((c as { data?: string }).data)));
					const busyMark =
						parts.length === 1 &&
						parts[0].type === 'ExpressionTag' &&
						parts[0].expression?.type === 'ConditionalExpression' &&
						(wordless(parts[0].expression.consequent?.value) || wordless(parts[0].expression.alternate?.value));
					const named = (n.attributes ?? []).some((a) => a.name === 'aria-label' || a.name === 'aria-labelledby');
					if (busyMark && !named) nameless.push(`${file}:${source.slice(0, n.start).split('\n').length}`);
				}
				for (const [k, v] of Object.entries(node)) if (k !== 'parent') visit(v);
			};
			visit(parse(source, { modern: true }).fragment);
		}
		expect(nameless).toEqual([]);
	});

	// The same for an action kept in a list and drawn by a loop: its label alone was "…" while
	// it ran, and so was the name of its button (the playlist footer's "Smart").
	it('keeps the name of a listed action whose label is only a busy mark', () => {
		const views = import.meta.glob('/src/**/*.svelte', { query: '?raw', import: 'default', eager: true }) as Record<string, string>;
		const wordless = (v: unknown) => typeof v === 'string' && !/[\p{L}\p{N}]/u.test(v);
		type Node = { type?: string; start?: number; key?: { name?: string }; value?: Node & { consequent?: { value?: unknown }; alternate?: { value?: unknown } }; properties?: Node[] };
		const nameless: string[] = [];
		for (const [file, source] of Object.entries(views)) {
			const visit = (node: unknown): void => {
				if (!node || typeof node !== 'object') return;
				if (Array.isArray(node)) return node.forEach(visit);
				const n = node as Node;
				if (n.type === 'ObjectExpression') {
					const prop = (name: string) => (n.properties ?? []).find((p) => p.type === 'Property' && p.key?.name === name);
					const label = prop('label')?.value;
					const busyMark = label?.type === 'ConditionalExpression' && (wordless(label.consequent?.value) || wordless(label.alternate?.value));
					if (busyMark && !prop('name')) nameless.push(`${file}:${source.slice(0, n.start).split('\n').length}`);
				}
				for (const [k, v] of Object.entries(node)) if (k !== 'parent') visit(v);
			};
			const ast = parse(source, { modern: true });
			visit(ast.instance);
			visit(ast.fragment);
		}
		expect(nameless).toEqual([]);
	});

	// An option is reached with the arrows of the list or of the field that owns it: a button or
	// link inside one is a Tab stop of its own, so every completion had to be tabbed past.
	it('puts nothing that takes the Tab key inside an option', () => {
		const views = import.meta.glob('/src/**/*.svelte', { query: '?raw', import: 'default', eager: true }) as Record<string, string>;
		const FOCUSABLE = new Set(['button', 'a', 'input', 'select', 'textarea']);
		const stops: string[] = [];
		for (const [file, source] of Object.entries(views)) {
			const visit = (node: unknown, inOption: boolean): void => {
				if (!node || typeof node !== 'object') return;
				if (Array.isArray(node)) return node.forEach((n) => visit(n, inOption));
				const n = node as { type?: string; name?: string; start?: number; attributes?: { type: string; name: string; start: number; end: number }[] };
				let option = inOption;
				if (n.type === 'RegularElement') {
					const attrs = (n.attributes ?? []).filter((a) => a.type === 'Attribute');
					const value = (name: string) => attrs.filter((a) => a.name === name).map((a) => source.slice(a.start, a.end).slice(name.length + 1))[0];
					const tabbable = FOCUSABLE.has(n.name ?? '') || (value('tabindex') !== undefined && value('tabindex') !== '"-1"');
					if (inOption && tabbable) stops.push(`${file}:${source.slice(0, n.start).split('\n').length} <${n.name}>`);
					option ||= value('role') === '"option"';
				}
				for (const [k, v] of Object.entries(node)) if (k !== 'parent') visit(v, option);
			};
			visit(parse(source, { modern: true }).fragment, false);
		}
		expect(stops).toEqual([]);
	});

	// A status region put on the page together with its message is not read out: a screen
	// reader reads what changes inside a region it already knows. So a region stays, and only
	// its message comes and goes. (An alert is read when it appears and may come with it.)
	it('keeps each status region on the page while its message comes and goes', () => {
		const views = import.meta.glob('/src/**/*.svelte', { query: '?raw', import: 'default', eager: true }) as Record<string, string>;
		type Node = { type?: string; name?: string; start?: number; attributes?: { type: string; name: string; value?: unknown }[]; [k: string]: unknown };
		const text = (v: unknown) => (Array.isArray(v) ? v.map((p: { data?: string }) => p.data ?? '').join('') : '');
		const late: string[] = [];
		for (const [file, source] of Object.entries(views)) {
			const visit = (node: unknown, inIf: boolean): void => {
				if (!node || typeof node !== 'object') return;
				if (Array.isArray(node)) return node.forEach((n) => visit(n, inIf));
				const n = node as Node;
				if (n.type === 'RegularElement') {
					const attrs = (n.attributes ?? []).filter((a) => a.type === 'Attribute');
					const live = attrs.some((a) => (a.name === 'role' && text(a.value) === 'status') || a.name === 'aria-live');
					if (live && inIf) late.push(`${file}:${source.slice(0, n.start).split('\n').length} <${n.name}>`);
				}
				const block = n.type === 'IfBlock';
				for (const [k, v] of Object.entries(n)) {
					if (k === 'parent' || k === 'metadata') continue;
					// Directly inside the block's branches, or below any other node.
					const branch = block && (k === 'consequent' || k === 'alternate');
					if (v && typeof v === 'object' && (v as Node).type === 'Fragment') visit((v as Node).nodes, branch);
					else if (n.type !== 'Fragment') visit(v, false);
					else visit(v, inIf);
				}
			};
			visit(parse(source, { modern: true }).fragment, false);
		}
		expect(late).toEqual([]);
	});
});

describe('focus through a change', () => {
	const views = import.meta.glob('/src/**/*.svelte', { query: '?raw', import: 'default', eager: true }) as Record<string, string>;

	// A list with one row in the tab order keeps that place by number: a track put or queued
	// above the focused row moved the row down while its tab stop stayed behind, so Tab out
	// and back landed on another entry, and Enter played that one. The stop goes with its
	// entry, as the library's lists do.
	it.each(['library/LibraryTrackRow.svelte', 'library/LibraryPanel.svelte', 'playlist/PlaylistView.svelte', 'queue/QueuePanel.svelte'])('moves the tab stop of %s with the entry that was focused', (file) => {
		const source = views[`/src/lib/components/${file}`];
		expect(source).toMatch(/\btabindex=\{\w+ === \w+ \? 0 : -1\}/);
		expect(source).toMatch(/\bfollowedRow\(/);
	});

	// The playlist is shared between windows: a focused row taken out in another one left the
	// page with the focus, so the next Tab started at the top and Space played or paused. What
	// follows the rows hands the focus on as the playlist's own removals do, once the focus was
	// in the list before the change.
	it('hands the focus of a playlist row taken out elsewhere to the row in its place, as its own removals do', () => {
		const source = views['/src/lib/components/playlist/PlaylistView.svelte'];
		const own = source.match(/async function removeKeepingPlace[\s\S]*?\n\t\}\n/)?.[0] ?? '';
		const handOn = own.match(/\b(\w+)\((?:place\)|placeAfterRemoval\()/)?.[1];
		expect(handOn).toBeTruthy();
		const following = source.match(/\$effect\(\(\) => \{\n\t\tconst now = rows;[\s\S]*?\n\t\}\);/)?.[0] ?? '';
		expect(following).toMatch(/\bfollowedRow\(/);
		expect(following).toMatch(new RegExp(`\\btick\\(\\)[\\s\\S]*\\b${handOn}\\(`));
		expect(source).toMatch(/\$effect\.pre\(\(\) => \{[^}]*\brows\b[^}]*contains\(document\.activeElement\)/);
	});

	/** The key expressions of the keyed lists in `source` whose rows have a class that begins with `row`. */
	const rowKeysIn = (source: string, row: string): string[] => {
		const keys: string[] = [];
		const visit = (node: unknown): void => {
			if (!node || typeof node !== 'object') return;
			if (Array.isArray(node)) return node.forEach(visit);
			const n = node as { type?: string; key?: { start: number; end: number } };
			if (n.type === 'EachBlock' && n.key && source.slice(n.key.end, source.indexOf('{/each}', n.key.end)).includes(`class="${row}`)) keys.push(source.slice(n.key.start, n.key.end));
			for (const [k, v] of Object.entries(node)) if (k !== 'parent') visit(v);
		};
		visit(parse(source, { modern: true }).fragment);
		return keys;
	};
	// By its track (the playlist's row keys), never by its place or with its place added in.
	const byPlace = /win\.first|\+|\.index\b|^i$/;

	// A rating told while the recently rated list holds the focus reads the list again, the new
	// rating on top: rows keyed by their place as well were all drawn anew below it, the focused
	// one with them, and the focus fell to the page, where Space played or paused the music.
	it('keeps the element of a recently rated row, and the focus in it, when the list is read again', () => {
		const source = views['/src/lib/components/stats/RecentlyRatedList.svelte'];
		const keys = rowKeysIn(source, 'row"');
		expect(keys).toHaveLength(1);
		expect(keys[0]).not.toMatch(byPlace);
		expect(source).toMatch(/\bfollowedRow\(/);
	});

	// The phone's search hits went by their place in the playlist and its up-next rows by their
	// place in the list: a track put in above them ("Als Nächstes" from another panel or a
	// paired device) left the focused button on another track, unannounced, or drew it anew
	// and dropped the focus to the page.
	it('keeps each focused row of the phone player with its track when the playlist changes above it', () => {
		const keys = rowKeysIn(views['/src/lib/components/player/MobilePlayer.svelte'], 'up-row');
		expect(keys).toHaveLength(2);
		for (const key of keys) expect(key).not.toMatch(byPlace);
	});

	// The library draws its lists by place, and a scan reads them anew: a folder added above
	// the focused one left the focus on the row that now showed another folder, and Enter
	// opened that one. Each such list marks its rows' places and hears which row had the focus,
	// so that the focus can go after its entry (see followedRow).
	it('marks the place and the focus of every library row drawn by place', () => {
		const source = views['/src/lib/components/library/LibraryPanel.svelte'];
		const unfollowed: number[] = [];
		const visit = (node: unknown): void => {
			if (!node || typeof node !== 'object') return;
			if (Array.isArray(node)) return node.forEach(visit);
			const n = node as { type?: string; start: number; end: number; key?: { start: number; end: number } | null };
			if (n.type === 'EachBlock') {
				const body = source.slice(n.start, n.end);
				const byPlace = !n.key || /^(k|i)$/.test(source.slice(n.key.start, n.key.end));
				if (byPlace && /<button|<TriCheckbox/.test(body) && !(/data-pos=/.test(body) && /onfocus(in)?=/.test(body))) unfollowed.push(source.slice(0, n.start).split('\n').length);
			}
			for (const [k, v] of Object.entries(node)) if (k !== 'parent') visit(v);
		};
		visit(parse(source, { modern: true }).fragment);
		expect(unfollowed).toEqual([]);
	});

	// A fix confirmed in its dialog empties the selection, and the bar that held the button the
	// dialog was opened from goes with it: the focus fell to the page, where the next Tab began
	// at the top and Space played or paused the music.
	it('gives the focus to the select-all box once a fix of the selection is confirmed', () => {
		const source = views['/src/lib/components/database/DatabasePanel.svelte'];
		const at = source.indexOf('function fixesConfirmed(');
		const body = source.slice(at, source.indexOf('\n\t}', at));
		expect(body).toMatch(/thenFocus\([\s\S]*model\.fixesDone\(\)[\s\S]*\(\) => selectAllBox\)/);
	});
});

describe('keys of an input method', () => {
	// While an input method composes a word (Japanese, Chinese, a dead key's letter), its Enter
	// takes the word into the field and its Escape drops the word: a field's own Enter or a
	// dialog's Escape that took them connected to a half-typed address or closed the file
	// picker with the name being typed. Every key handler of a field, and every handler of the
	// whole window in a view that has a field, asks the input method first (or leaves fields alone).
	it('leaves Enter and Escape to a composition in every field', () => {
		const views = import.meta.glob('/src/**/*.svelte', { query: '?raw', import: 'default', eager: true }) as Record<string, string>;
		type Expression = { type: string; name?: string; start: number; end: number };
		type Node = { type?: string; name?: string; start?: number; attributes?: { type: string; name: string; value?: { expression?: Expression } }[] };
		// The handler's own text: written inline, or the body of the script's function of that name.
		const bodyOf = (source: string, name: string): string => {
			const at = source.search(new RegExp(`(function ${name}\\s*\\(|const ${name}\\s*=)`));
			if (at < 0) return '';
			const open = source.indexOf('{', at);
			const lineEnd = source.indexOf('\n', at);
			if (open < 0 || open > lineEnd) return source.slice(at, lineEnd);
			let depth = 0;
			for (let i = open; i < source.length; i++) {
				if (source[i] === '{') depth++;
				else if (source[i] === '}' && --depth === 0) return source.slice(at, i + 1);
			}
			return source.slice(at);
		};
		const plainKey = /\.key\s*===\s*'(Enter|Escape)'/;
		const asksMethod = /searchFieldKey\(|composingKey\(|tagKey\(|isComposing|tagName === 'INPUT'/;
		const careless: string[] = [];
		for (const [file, source] of Object.entries(views)) {
			const handlers: { line: number; text: string; field: boolean }[] = [];
			let hasField = false;
			const visit = (node: unknown): void => {
				if (!node || typeof node !== 'object') return;
				if (Array.isArray(node)) return node.forEach(visit);
				const n = node as Node;
				const field = n.type === 'RegularElement' && (n.name === 'textarea' || (n.name === 'input' && !/type="(checkbox|radio|range)"/.test(source.slice(n.start, source.indexOf('>', n.start)))));
				if (field) hasField = true;
				if (field || n.type === 'SvelteWindow' || n.type === 'SvelteDocument') {
					const key = (n.attributes ?? []).find((a) => a.type === 'Attribute' && a.name === 'onkeydown')?.value?.expression;
					if (key) {
						const text = key.type === 'Identifier' && key.name ? bodyOf(source, key.name) : source.slice(key.start, key.end);
						handlers.push({ line: source.slice(0, n.start).split('\n').length, text, field });
					}
				}
				for (const [k, v] of Object.entries(node)) if (k !== 'parent' && k !== 'metadata') visit(v);
			};
			visit(parse(source, { modern: true }).fragment);
			for (const h of handlers) if ((h.field || hasField) && plainKey.test(h.text) && !asksMethod.test(h.text)) careless.push(`${file}:${h.line}`);
		}
		expect(careless).toEqual([]);
	});
});
