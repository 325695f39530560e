// The player views rendered on the server side: names and labels as given, and texts from
// files and the back end shown as text, never as markup.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { describedBy } from '$lib/shared/testing/descriptions';
import { installFakeBridge, type FakeBridge } from '$lib/shared/testing/fakeBridge';
import { meta } from '$lib/shared/testing/tracks';

let bridge: FakeBridge;
// Loaded after the bridge, like the views: one copy of the runtime for both.
let render: typeof import('svelte/server').render;
beforeEach(async () => {
	bridge = installFakeBridge({ page: false });
	({ render } = await import('svelte/server'));
	vi.stubGlobal('requestAnimationFrame', () => 0);
	vi.stubGlobal('cancelAnimationFrame', () => {});
	bridge.on('get_eq_settings', () => ({ preamp: 0 }));
	vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
	bridge.uninstall();
	vi.restoreAllMocks();
});

describe('player window', () => {
	it('names every control and shows the empty state', async () => {
		const { default: PlayerWindow } = await import('./PlayerWindow.svelte');
		const { body } = render(PlayerWindow, { props: { width: 320 } });
		expect(body).toContain('Mavelin - Kein Titel geladen');
		expect(body).toMatch(/aria-label="00:00 STOP [^"]* · Track-Informationen"/);
		for (const label of ['Visualizer wechseln', 'Track-Position', 'Vorheriger Titel', 'Wiedergabe', 'Stopp',
			'Nächster Titel', 'Datei öffnen', 'Shuffle', 'Repeat-Modus', 'Casten', '1 Stern', '5 Sterne', 'Tags bearbeiten', 'Balance', 'Preamp'])
			expect(body).toContain(`aria-label="${label}"`);
		expect(body).toContain('title="1 Stern"');
		expect(body).toContain('title="3 Sterne"');
		expect(body).toContain('STOP');
		expect(body).toContain('0dB');
		expect(body).toContain('>C<');
		expect(body).not.toContain('Verbindungswarnung');
	});

	it.each([
		['stalled', 'Fernseher spielt nicht weiter — die Position steht still'],
		['unreachable', 'Fernseher antwortet nicht mehr'],
		['playing', null]
	])('warns of a network target whose position stands still, or that no longer answers (%s)', async (state, warning) => {
		vi.useFakeTimers();
		try {
			bridge.on('dlna_status', () => {
				if (state === 'unreachable') throw 'Failed to query status: timeout';
				return { state, position_seconds: 5, duration_seconds: 60, volume: null };
			});
			const { activeSink, remoteStatus } = await import('$lib/player/outputRouter');
			const { get } = await import('svelte/store');
			activeSink.set({ kind: 'dlna', deviceId: 'D1', name: 'Fernseher' });
			await vi.advanceTimersByTimeAsync(6100);
			expect(get(remoteStatus)?.state).toBe(state);
			const { default: PlayerWindow } = await import('./PlayerWindow.svelte');
			const { body } = render(PlayerWindow, { props: { width: 320 } });
			activeSink.set({ kind: 'local', deviceId: '', name: 'Lokal (dieser PC)' });
			expect(body.includes('aria-label="Fernseher spielt nicht weiter — die Position steht still"')).toBe(state === 'stalled');
			expect(body.includes('aria-label="Fernseher antwortet nicht mehr"')).toBe(state === 'unreachable');
			if (warning) expect(body).toContain(`title="${warning}"`);
		} finally {
			vi.useRealTimers();
		}
	});
});

describe('mobile player', () => {
	it.each(['standard', 'compact'])('shows the %s layout with the shared controls', async (layout) => {
		const { mobileLayout } = await import('$lib/frame/touchLayout');
		const { createPlayerWindow } = await import('$lib/player/playerWindow');
		const { default: MobilePlayer } = await import('./MobilePlayer.svelte');
		mobileLayout.set(layout as 'standard' | 'compact');
		const view = createPlayerWindow();
		const { body } = render(MobilePlayer, { props: { ctl: view.controls } });
		view.destroy();
		expect(body).toContain(`data-layout="${layout}"`);
		expect(body).toContain('Kein Titel geladen');
		for (const label of ['Vorheriger Titel', 'Wiedergabe', 'Nächster Titel', 'Stopp', 'Datei öffnen', 'Track-Position', '3 Sterne'])
			expect(body).toContain(`aria-label="${label}"`);
		if (layout === 'standard') expect(body).toContain('Datei öffnen oder einen Titel aus der Playlist wählen');
		else expect(body).toContain('Die Playlist ist leer.');
	});

	// The title and the audio line sit inside buttons named "Track-Informationen" and
	// "Audio-Details": a name replaces the button's text, so a reader heard what the buttons do
	// but never which track plays, nor its format.
	it.each(['standard', 'compact'])('lets a screen reader hear the playing track in the %s layout', async (layout) => {
		const { mobileLayout } = await import('$lib/frame/touchLayout');
		const { playerStore: player } = await import('$lib/player/playerStore');
		const { createPlayerWindow } = await import('$lib/player/playerWindow');
		const { default: MobilePlayer } = await import('./MobilePlayer.svelte');
		mobileLayout.set(layout as 'standard' | 'compact');
		const long = 'Ein sehr langer Titel '.repeat(12).trim();
		player.setCurrentTrack(meta('/m/song.flac', { title: long, artist: 'Künstlerin', album: 'Album', year: 2001 }));
		const view = createPlayerWindow();
		const body = render(MobilePlayer, { props: { ctl: view.controls } }).body.replace(/<!--[^>]*-->/g, '');
		view.destroy();
		player.setCurrentTrack(null);
		const described = (name: string) => describedBy(body, new RegExp(`<button[^>]*aria-label="${name}"[^>]*>`).exec(body)?.[0] ?? '');
		expect(described('Track-Informationen')).toEqual(layout === 'standard' ? [long, '2001', 'Künstlerin · Album'] : [long]);
		if (layout === 'standard') expect(described('Audio-Details')).toEqual(['FLAC · 44,1 kHz · 320 kbps · STEREO · 0×']);
		// the switch row's audio button shows the volume it opens
		if (layout === 'standard') expect(described('Lautstärke und Balance')).toEqual(['100%']);
		// the compact tag pill shows only the number of tags, which its name would hide
		if (layout === 'compact') expect(described('Tags bearbeiten')).toEqual(['0']);
		// Without a cover a tap on the logo opens nothing: the button says it is unavailable.
		expect(/<button[^>]*aria-label="Cover anzeigen"[^>]*>/.exec(body)?.[0]).toContain('aria-disabled="true"');
	});

	// A playlist of twenty thousand tracks drew a row for each in the compact up-next list,
	// and the phone stood still whenever the list changed.
	it('draws the rows of the compact up-next list near its view, with the rest of the height kept', async () => {
		const { mobileLayout } = await import('$lib/frame/touchLayout');
		const { playlistStore } = await import('$lib/playlist/playlistStore');
		const { answerPlaylistReads } = await import('$lib/shared/testing/fakeBridge');
		const { UP_NEXT_ROW_PX } = await import('$lib/player/mobilePlayer');
		const { createPlayerWindow } = await import('$lib/player/playerWindow');
		const { default: MobilePlayer } = await import('./MobilePlayer.svelte');
		answerPlaylistReads(bridge);
		playlistStore.setPersistence(false);
		mobileLayout.set('compact');
		const count = 20_000;
		playlistStore.addTracks(Array.from({ length: count }, (_, i) => meta(`/m/${i}.mp3`, { title: `Titel ${i + 1}` })));
		const view = createPlayerWindow();
		const body = render(MobilePlayer, { props: { ctl: view.controls } }).body.replace(/<!--[^>]*-->/g, '');
		view.destroy();
		playlistStore.clear();
		expect(body).toContain(`· 0/${count}`);
		const numbers = [...body.matchAll(/<button[^>]*class="up-row[^"]*"[^>]*><span class="row-num[^"]*">(\d+)<\/span>/g)].map((m) => Number(m[1]));
		// a view's height of them (the page before the list is measured) and a few beyond
		expect(numbers[0]).toBe(1);
		expect(numbers).toEqual(numbers.map((_, k) => k + 1));
		expect(numbers.length).toBeGreaterThan(10);
		expect(numbers.length).toBeLessThan(100);
		// the rows not drawn keep their height below, so the list scrolls its whole length
		expect(body).toContain(`style="height: ${(count - numbers.length) * UP_NEXT_ROW_PX}px;"`);
	});

	// The hits of the compact layout's playlist search change with every letter typed; a
	// reader learns how many there are from a region that is there before the search starts.
	it('has the compact layout tell a screen reader what the playlist search found', async () => {
		const { mobileLayout } = await import('$lib/frame/touchLayout');
		const { createPlayerWindow } = await import('$lib/player/playerWindow');
		const { default: MobilePlayer } = await import('./MobilePlayer.svelte');
		mobileLayout.set('compact');
		const view = createPlayerWindow();
		const body = render(MobilePlayer, { props: { ctl: view.controls } }).body.replace(/<!--[^>]*-->/g, '');
		view.destroy();
		expect(body).toMatch(/<section class="up-next[^"]*"[^>]*>\s*<p class="search-said read-out[^"]*" role="status"><\/p>/);
	});

	// A lit button tells its state by colour; a reader needs it as a state, in its name or as
	// its title (repeat's mode, the visualizer's).
	it('gives every lit or marked control of the phone player a state a reader hears', async () => {
		const { parse } = await import('svelte/compiler');
		const source = (await import('./MobilePlayer.svelte?raw')).default as string;
		const silent: string[] = [];
		const visit = (node: unknown): void => {
			if (!node || typeof node !== 'object') return;
			if (Array.isArray(node)) return node.forEach(visit);
			const n = node as { type?: string; name?: string; start: number; end: number; attributes?: { type: string; name: string; start: number; end: number }[] };
			if (n.type === 'RegularElement' && n.name === 'button') {
				const attrs = n.attributes ?? [];
				const has = (name: string) => attrs.find((a) => a.type === 'Attribute' && a.name === name);
				const label = has('aria-label') ? source.slice(has('aria-label')!.start, has('aria-label')!.end) : '';
				const marked = attrs.some((a) => a.type === 'ClassDirective' && (a.name === 'lit' || a.name === 'current'));
				const told = has('aria-pressed') || has('aria-current') || has('title') || /\?/.test(label);
				if (marked && !told) silent.push(`${source.slice(0, n.start).split('\n').length}: ${source.slice(n.start, n.start + 80)}`);
			}
			for (const [k, v] of Object.entries(node)) if (k !== 'parent') visit(v);
		};
		visit(parse(source, { modern: true }).fragment);
		expect(silent).toEqual([]);
	});
});

describe('track information', () => {
	const track = meta('/music/x/<b>song</b>.flac', {
		title: null,
		artist: '<script>alert(1)</script>',
		album: 'Album',
		year: 1999,
		channels: 3,
		file_size: 1536,
		sample_rate: 48000,
		bitrate: 900,
		duration: 187
	});

	it('shows format, channels, size and the statistics, file texts as text', async () => {
		const { default: TrackInfoDialog } = await import('./TrackInfoDialog.svelte');
		const { body } = render(TrackInfoDialog, { props: { track, rating: 3, playCount: 12, trackRank: [4, 1234], onClose: () => {} } });
		expect(body).toContain('FLAC');
		expect(body).toContain('3-ch');
		expect(body).toContain('1,5 KB');
		expect(body).toContain('48,0 kHz');
		expect(body).toContain('03:07');
		expect(body).toContain('★★★☆☆');
		expect(body).toContain('12×');
		expect(body).toContain('#4 / 1.234');
		expect(body).not.toContain('<script>alert');
		expect(body).not.toContain('<b>song');
		expect(body.replace(/<[^>]+>/g, '')).toContain('/music/x/&lt;b>song&lt;/b>.flac');
		// No cover: the artist's gradient.
		expect(body).toContain('linear-gradient(135deg, hsl(');
	});

	it('keeps right-to-left names and folders in their places', async () => {
		const { default: TrackInfoDialog } = await import('./TrackInfoDialog.svelte');
		const rtl = meta('/music/אמן/אלבום/שיר.mp3', { title: 'שיר!', artist: 'אמן', album: 'אלבום', year: 1999 });
		const body = render(TrackInfoDialog, { props: { track: rtl, onClose: () => {} } }).body.replace(/<!--[^>]*-->/g, '');
		expect(body).toContain('<bdi>שיר!</bdi>');
		expect(body).toContain('<bdi>אמן</bdi> · <bdi>אלבום</bdi> (1999)');
		expect(body).toContain('<span dir="ltr">/<bdi>music</bdi>/<bdi>אמן</bdi>/<bdi>אלבום</bdi>/<bdi>שיר.mp3</bdi></span>');
	});

	it('names an artist and album of only blanks or invisible marks as it does missing ones', async () => {
		const { default: TrackInfoDialog } = await import('./TrackInfoDialog.svelte');
		const blank = meta('/music/Nordlicht.flac', { title: '\u200b', artist: ' \u200b', album: '\ufeff ', year: null });
		const body = render(TrackInfoDialog, { props: { track: blank, onClose: () => {} } }).body.replace(/<!--[^>]*-->| class="[^"]*"/g, '');
		expect(body).toContain('<div><bdi>Nordlicht.flac</bdi></div> <div><bdi>Unbekannt</bdi></div>');
		expect(body).toContain('<dt>Künstler</dt><dd><bdi>Unbekannt</bdi></dd>');
		expect(body).toContain('<dt>Album</dt><dd><bdi>—</bdi></dd>');
		expect(body).not.toContain('\ufeff');
	});

	it('shows a cover only as an image address of an image type', async () => {
		const { default: TrackInfoDialog } = await import('./TrackInfoDialog.svelte');
		const good = render(TrackInfoDialog, { props: { track, albumArt: { mime_type: 'image/jpeg', data: 'AAAA' }, onClose: () => {} } }).body;
		expect(good).toContain('src="data:image/jpeg;base64,AAAA"');
		const bad = render(TrackInfoDialog, {
			props: { track, albumArt: { mime_type: 'text/html', data: 'PHNjcmlwdD4=' }, onClose: () => {} }
		}).body;
		expect(bad).not.toContain('data:text/html');
		expect(bad).toContain('linear-gradient');
	});
});

describe('tags editor and metadata dialog', () => {
	it('shows the title line and the loading state; names as text', async () => {
		const { default: TrackTagsEditor } = await import('./TrackTagsEditor.svelte');
		const { body } = render(TrackTagsEditor, { props: { path: '/a.mp3', title: '<i>T</i>', artist: 'A', onClose: () => {} } });
		expect(body.replace(/<!--[^>]*-->/g, '')).toContain('Tags: &lt;i>T&lt;/i> — A');
		const blank = render(TrackTagsEditor, { props: { path: '/a.mp3', title: '\u200b ', artist: '\ufeff', onClose: () => {} } }).body;
		expect(blank.replace(/<!--[^>]*-->/g, '')).toMatch(/>Tags: Unbekannt<\/h2>/);
		expect(body).toContain('Lade …');
		expect(body).toContain('aria-label="Tags bearbeiten"');
	});

	it('fills the fields from the track', async () => {
		const { default: MetadataEditDialog } = await import('./MetadataEditDialog.svelte');
		const { body } = render(MetadataEditDialog, {
			props: { track: meta('/a.mp3', { title: 'Lied', year: 1999, track_number: 7, genre: null }), onClose: () => {} }
		});
		expect(body).toContain('value="Lied"');
		expect(body).toContain('value="1999"');
		expect(body).toContain('value="7"');
		for (const text of ['Aus Dateiname', 'Bereinigen', 'Online erkennen', '⇄ Datei umbenennen', 'Abbrechen', 'Speichern', 'Track #'])
			expect(body).toContain(text);
	});
});
