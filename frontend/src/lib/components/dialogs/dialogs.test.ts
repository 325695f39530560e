// The dialogs rendered on the server side: texts as given, data shown as text.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '$lib/shared/testing/fakeBridge';

let bridge: FakeBridge;
let render: typeof import('svelte/server').render;
beforeEach(async () => {
	bridge = installFakeBridge({ page: false });
	({ render } = await import('svelte/server'));
	vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
	bridge.uninstall();
	vi.restoreAllMocks();
});

describe('theme picker', () => {
	it('shows nine tiles in store order, the current one pressed, in their own colours', async () => {
		const { themeV7, THEMES } = await import('$lib/settings/appearance');
		const { default: ThemePicker } = await import('./ThemePicker.svelte');
		themeV7.set('synthwave');
		const { body } = render(ThemePicker, { props: { onClose() {} } });
		expect(body).toContain('Theme-Auswahl');
		expect(body).toContain('Wähle ein Theme.');
		const ids = [...body.matchAll(/data-theme-id="([^"]+)"/g)].map((m) => m[1]);
		expect(ids).toEqual(THEMES.map((t) => t.id));
		expect(body).toMatch(/aria-pressed="true" data-theme-id="synthwave"/);
		expect(body.match(/aria-pressed="true"/g)).toHaveLength(1);
		expect(body).toContain('linear-gradient(180deg, #ff2d95, #7a1a8c 50%, #3a1080)');
		expect(body.match(/00:42/g)).toHaveLength(9);
	});
});

// What a screen reader reads of rendered markup: its text, without what is hidden from it.
function spoken(html: string): string {
	let out = '';
	let hidden = 0;
	for (const m of html.matchAll(/<(\/?)([a-z0-9]+)([^>]*?)(\/?)>|([^<]+)/g)) {
		if (m[5] !== undefined) {
			if (!hidden) out += m[5];
		} else if (m[1]) {
			if (hidden) hidden--;
		} else if (!m[4] && (hidden || /aria-hidden="true"/.test(m[3]))) hidden++;
	}
	return out.replace(/\s+/g, ' ').trim();
}

// The miniature's "Mavelin" and "00:42" stood in front of every tile's name.
it.each([
	['the theme picker', () => import('./ThemePicker.svelte'), { onClose() {} }],
	['the appearance settings', () => import('../settings/AppearanceSection.svelte'), {}]
] as const)('names each theme tile of %s by its label and tag alone', async (_, load, props) => {
	const { THEMES } = await import('$lib/settings/appearance');
	const { default: View } = await load();
	const { body } = render(View as import('svelte').Component<any>, { props });
	const tiles = [...body.matchAll(/<button[^>]*aria-pressed="(?:true|false)"[^>]*>([\s\S]*?)<\/button>/g)].map((m) => spoken(m[1])).slice(0, THEMES.length);
	expect(tiles).toEqual(THEMES.map((t) => `${t.label} ${t.tag}`));
});

describe('welcome notice', () => {
	it('shows the full database path and the offer list, texts as text', async () => {
		const { default: WelcomeNotice } = await import('./WelcomeNotice.svelte');
		const origin = { source: 'own', existed: false, db_path: '/data/<b>x</b>/stats.db', track_count: 0 };
		const { body } = render(WelcomeNotice, { props: { origin, onClose() {} } });
		expect(body).toContain('Neue Statistik-DB wird angelegt');
		expect(body).toContain('title="/data/&lt;b>x&lt;/b>/stats.db"');
		expect(body).not.toContain('<b>x</b>');
		expect(body).toContain('Streaming: Sonos · Chromecast · DLNA · AirPlay');
		expect(body).toContain('Los geht');
	});
});

describe('mini player', () => {
	it('without a track reads "kein Titel" and 00:00 twice', async () => {
		const { default: MiniPlayer } = await import('./MiniPlayer.svelte');
		const { body } = render(MiniPlayer, { props: { onTitleBarMouseDown() {}, onExpandPlayer() {} } });
		expect(body).toContain('kein Titel');
		expect(body.match(/00:00/g)).toHaveLength(2);
		for (const label of ['Zurück', 'Wiedergabe', 'Weiter', 'Vergrößern', 'Schließen']) expect(body).toContain(`title="${label}"`);
	});

	// "Wiedergabe" is the playback in English; on the button it is the command to play.
	it('names its buttons in English as the player does', async () => {
		const { lang } = await import('$lib/shared/i18n');
		lang.set('en');
		const { default: MiniPlayer } = await import('./MiniPlayer.svelte');
		const { body } = render(MiniPlayer, { props: { onTitleBarMouseDown() {}, onExpandPlayer() {} } });
		const labels = [...body.matchAll(/<button[^>]*aria-label="([^"]*)"/g)].map((m) => m[1]);
		expect(labels.slice(0, 3)).toEqual(['Previous', 'Play', 'Next']);
	});
});

// Named one by one: the bundler cannot resolve an import of this folder by a variable.
const dialogModules: Record<string, () => Promise<{ default: import('svelte').Component<any> }>> = {
	DuplicateFinder: () => import('./DuplicateFinder.svelte'),
	SimilarTracksDialog: () => import('./SimilarTracksDialog.svelte'),
	AiEnrichDialog: () => import('./AiEnrichDialog.svelte'),
	SmartPlaylistEditor: () => import('./SmartPlaylistEditor.svelte')
};

describe('dialogs before their first answer', () => {
	it.each([
		['DuplicateFinder', {}, ['Duplikate — gleicher Titel, mehrere Dateien', 'aria-label="Duplikat-Finder"', 'Suche Duplikate …']],
		['SimilarTracksDialog', { sourcePath: '/m/a.mp3', sourceLabel: 'A – <i>T</i>' }, ['Ähnliche Tracks · A – &lt;i>T&lt;/i>', 'Suche ähnliche Tracks…']],
		['AiEnrichDialog', { paths: ['/m/a.mp3'] }, ['KI-Infos — 1 Track', 'Frage KI… (1 Track)', 'Bestätigen (0)', ' Album</label>', ' Jahr</label>']],
		['AiEnrichDialog', { paths: ['/m/a.mp3', '/m/b.mp3'] }, ['KI-Infos — 2 Tracks']],
		['AiEnrichDialog', { paths: ['/m/a.mp3', '/m/a.mp3'] }, ['KI-Infos — 1 Track', 'Frage KI… (1 Track)']],
		['SmartPlaylistEditor', {}, ['Smart Playlists', 'Noch keine Smart Playlists.', 'ALLE (AND)', 'placeholder="leer = kein Limit"', 'value="50"', 'Zufällig']]
	])('%s', async (name, props, texts) => {
		const { default: Dialog } = await dialogModules[name]();
		const { body } = render(Dialog, { props: { onClose() {}, ...props } });
		for (const t of texts) expect(body).toContain(t);
	});
});
