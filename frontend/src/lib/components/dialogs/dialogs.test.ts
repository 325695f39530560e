// The dialogs rendered on the server side: texts as given, data shown as text.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '$lib/testing/fakeBridge';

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
		const { themeV7, THEMES } = await import('$lib/appearance');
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
});
