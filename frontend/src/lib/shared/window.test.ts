import { afterEach, describe, expect, it, vi } from 'vitest';

type Win = typeof import('./window');

// eslint-disable-next-line @typescript-eslint/no-explicit-any
const g = globalThis as any;

interface Message {
	op?: string;
	cmd?: string;
	label?: string;
	args?: Record<string, unknown>;
}

/** Fresh copies of bridge and window module inside a fake desktop window labelled `label`. */
async function desktop(reply: (msg: Message) => unknown, label: string | null = 'main') {
	vi.resetModules();
	const sent: Message[] = [];
	const postMessage = vi.fn(async (msg: Message) => {
		sent.push(msg);
		return reply(msg);
	});
	g.webkit = { messageHandlers: { ipc: { postMessage } } };
	if (label === null) delete g.__mavelinWindow;
	else g.__mavelinWindow = Object.freeze({ label });
	const win: Win = await import('./window');
	const ipc = await import('./ipc');
	return { win, ipc, sent };
}

const ok = (value?: unknown) => ({ ok: true, value: value ?? null });

afterEach(() => {
	delete g.webkit;
	delete g.__mavelinEvent;
	delete g.__mavelinWindow;
	vi.unstubAllGlobals();
	vi.restoreAllMocks();
});

describe('window operations through the desktop window', () => {
	type W = InstanceType<Win['ShellWindow']>;
	it.each<[string, string, (w: W) => Promise<unknown>, Record<string, unknown>, unknown]>([
		['startDragging', 'window:start_dragging', (w) => w.startDragging(), {}, null],
		['setSize', 'window:set_size', (w) => w.setSize({ width: 880, height: 412 }), { width: 880, height: 412 }, null],
		['setPosition', 'window:set_position', (w) => w.setPosition({ x: -20, y: 150 }), { x: -20, y: 150 }, null],
		['outerPosition', 'window:outer_position', (w) => w.outerPosition(), {}, { x: 300, y: 1200 }],
		['outerSize', 'window:outer_size', (w) => w.outerSize(), {}, { width: 1760, height: 900 }],
		['innerSize', 'window:inner_size', (w) => w.innerSize(), {}, { width: 1760, height: 840 }],
		['scaleFactor', 'window:scale_factor', (w) => w.scaleFactor(), {}, 2],
		['isMinimized', 'window:is_minimized', (w) => w.isMinimized(), {}, true],
		['setFocus', 'window:set_focus', (w) => w.setFocus(), {}, null],
		['close', 'window:close', (w) => w.close(), {}, null],
		[
			'currentMonitor',
			'window:current_monitor',
			(w) => w.currentMonitor(),
			{},
			{ name: 'DELL U2720Q', position: { x: 0, y: 0 }, size: { width: 3840, height: 2160 }, scaleFactor: 2 }
		]
	])('%s sends %s and hands back the value', async (_name, op, call, args, value) => {
		const { win, sent } = await desktop(() => ok(value));
		const own = win.currentWindow();
		const other = new win.ShellWindow('panel-queue');
		await expect(call(own)).resolves.toEqual(value);
		await expect(call(other)).resolves.toEqual(value);
		// The own window goes without a label (the shell names the caller itself).
		expect(sent).toEqual([
			{ op, args },
			{ op, label: 'panel-queue', args }
		]);
	});

	it('the current window carries the label the shell gave the page; "main" without one', async () => {
		const a = await desktop(() => ok(), 'panel-lyrics');
		expect(a.win.currentWindow().label).toBe('panel-lyrics');
		expect(a.win.currentWindow()).toBe(a.win.currentWindow());
		const b = await desktop(() => ok(), null);
		expect(b.win.currentWindow().label).toBe('main');
	});

	it('rejects with the shell error text, and with a malformed-reply text', async () => {
		const answers: unknown[] = [
			{ ok: false, error: 'No window with the label panel-radio' },
			{ ok: false, error: 'window:set_size not allowed for window stray' },
			{ value: 3 },
			'not json'
		];
		const { win } = await desktop(() => answers.shift());
		const w = new win.ShellWindow('panel-radio');
		await expect(w.close()).rejects.toBe('No window with the label panel-radio');
		await expect(win.currentWindow().setSize({ width: 1, height: 1 })).rejects.toBe(
			'window:set_size not allowed for window stray'
		);
		await expect(w.scaleFactor()).rejects.toBe('Malformed reply to window:scale_factor');
		await expect(w.isMinimized()).rejects.toBe('Malformed reply to window:is_minimized');
	});

	it('lists the open windows, the own one as the current window', async () => {
		const { win, sent } = await desktop(() => ok(['main', 'panel-queue']));
		const all = await win.getAllWindows();
		expect(all.map((w) => w.label)).toEqual(['main', 'panel-queue']);
		expect(all[0]).toBe(win.currentWindow());
		expect(sent).toEqual([{ op: 'window:get_all_windows', args: {} }]);
	});

	it('creates a web-view window by label and acts on it afterwards', async () => {
		const { win, sent } = await desktop((m) =>
			m.op === 'webview:create_webview_window' ? ok({ label: m.args!.label }) : ok()
		);
		const w = await win.createWebviewWindow('panel-library', {
			url: '/?panel=library',
			title: 'Mavelin — Bibliothek',
			width: 900,
			height: 640,
			x: 180,
			y: 180,
			resizable: true,
			decorations: true,
			center: false
		});
		expect(w.label).toBe('panel-library');
		await w.setFocus();
		expect(sent).toEqual([
			{
				op: 'webview:create_webview_window',
				args: {
					label: 'panel-library',
					url: '/?panel=library',
					title: 'Mavelin — Bibliothek',
					width: 900,
					height: 640,
					x: 180,
					y: 180,
					resizable: true,
					decorations: true,
					center: false
				}
			},
			{ op: 'window:set_focus', label: 'panel-library', args: {} }
		]);
	});

	it('a refused creation rejects with the shell text', async () => {
		const { win } = await desktop(() => ({ ok: false, error: 'A window with the label panel-queue already exists' }));
		await expect(win.createWebviewWindow('panel-queue')).rejects.toBe(
			'A window with the label panel-queue already exists'
		);
	});

	it('commands keep their own message form beside the operations', async () => {
		const { ipc, win, sent } = await desktop(() => ok());
		await ipc.invoke('player_pause');
		await win.currentWindow().close();
		expect(sent).toEqual([
			{ cmd: 'player_pause', args: {} },
			{ op: 'window:close', args: {} }
		]);
	});
});

describe('window events', () => {
	it('each helper passes on only the events of its own window, until stopped', async () => {
		const { win } = await desktop(() => ok(), 'main');
		const own = win.currentWindow();
		const panel = new win.ShellWindow('panel-queue');
		const got: unknown[] = [];
		const stops = [
			await own.onResized((s) => got.push(['resized', s])),
			await own.onFocusChanged((f) => got.push(['focus', f])),
			await panel.onCloseRequested(() => got.push(['close', 'panel-queue']))
		];
		const send = (name: string, payload: unknown) => g.__mavelinEvent(name, payload);
		send('window:resized', { label: 'main', width: 1760, height: 824 });
		send('window:resized', { label: 'panel-queue', width: 10, height: 10 });
		send('window:focus-changed', { label: 'main', focused: false });
		send('window:focus-changed', { label: 'main', focused: true });
		send('window:focus-changed', { label: 'panel-queue', focused: true });
		send('window:close-requested', { label: 'main' });
		send('window:close-requested', { label: 'panel-queue' });
		send('window:resized', null);
		stops.forEach((stop) => stop());
		send('window:resized', { label: 'main', width: 1, height: 1 });
		send('window:close-requested', { label: 'panel-queue' });
		expect(got).toEqual([
			['resized', { width: 1760, height: 824 }],
			['focus', false],
			['focus', true],
			['close', 'panel-queue']
		]);
	});

	it('the four drag events arrive as one kind of event with paths and positions', async () => {
		const { win } = await desktop(() => ok(), 'main');
		const got: unknown[] = [];
		const stop = await win.currentWindow().onDragDrop((e) => got.push(e));
		const send = (name: string, payload: unknown) => g.__mavelinEvent(name, payload);
		send('window:drag-enter', { label: 'main', paths: ['/m/a.flac', '/m/B'], position: { x: 40, y: 700 } });
		send('window:drag-over', { label: 'main', position: { x: 42, y: 710 } });
		send('window:drag-over', { label: 'panel-queue', position: { x: 1, y: 1 } });
		send('window:drag-drop', { label: 'main', paths: ['/m/a.flac', '/m/B'], position: { x: 42, y: 712 } });
		send('window:drag-leave', { label: 'main' });
		stop();
		send('window:drag-drop', { label: 'main', paths: ['/x'], position: { x: 0, y: 0 } });
		expect(got).toEqual([
			{ type: 'enter', paths: ['/m/a.flac', '/m/B'], position: { x: 40, y: 700 } },
			{ type: 'over', position: { x: 42, y: 710 } },
			{ type: 'drop', paths: ['/m/a.flac', '/m/B'], position: { x: 42, y: 712 } },
			{ type: 'leave' }
		]);
	});
});

describe('dialogs, global shortcuts, opener', () => {
	it('file dialogs send their options and hand back a path, a list or null', async () => {
		const answers = [ok('/home/u/Musik'), ok(['/a.mp3', '/b.mp3']), ok(null), ok('/home/u/liste.m3u')];
		const { win, sent } = await desktop(() => answers.shift());
		await expect(win.dialog.open({ directory: true, title: 'Ordner wählen' })).resolves.toBe('/home/u/Musik');
		await expect(
			win.dialog.open({ multiple: true, filters: [{ name: 'Audio', extensions: ['mp3', 'flac'] }] })
		).resolves.toEqual(['/a.mp3', '/b.mp3']);
		await expect(win.dialog.open()).resolves.toBeNull();
		await expect(win.dialog.save({ defaultPath: 'liste.m3u', title: 'Speichern unter' })).resolves.toBe(
			'/home/u/liste.m3u'
		);
		expect(sent).toEqual([
			{ op: 'dialog:open', args: { directory: true, title: 'Ordner wählen' } },
			{ op: 'dialog:open', args: { multiple: true, filters: [{ name: 'Audio', extensions: ['mp3', 'flac'] }] } },
			{ op: 'dialog:open', args: {} },
			{ op: 'dialog:save', args: { defaultPath: 'liste.m3u', title: 'Speichern unter' } }
		]);
	});

	it('registered shortcuts run their own handler on a press; unregisterAll stops them', async () => {
		const { win, sent } = await desktop(() => ok());
		const got: string[] = [];
		await win.globalShortcut.register('MediaPlayPause', (e) => got.push(`play:${e.shortcut}`));
		await win.globalShortcut.register(['Alt+Up', 'Alt+Down'], (e) => got.push(`vol:${e.shortcut}`));
		const press = (shortcut: string) => g.__mavelinEvent('global-shortcut:pressed', { shortcut, state: 'Pressed' });
		press('Alt+Down');
		press('MediaPlayPause');
		press('MediaStop');
		await win.globalShortcut.unregisterAll();
		press('MediaPlayPause');
		expect(got).toEqual(['vol:Alt+Down', 'play:MediaPlayPause']);
		expect(sent).toEqual([
			{ op: 'global-shortcut:register', args: { shortcuts: ['MediaPlayPause'] } },
			{ op: 'global-shortcut:register', args: { shortcuts: ['Alt+Up', 'Alt+Down'] } },
			{ op: 'global-shortcut:unregister_all', args: {} }
		]);
	});

	it('a refused shortcut rejects with the shell text', async () => {
		const { win } = await desktop(() => ({
			ok: false,
			error: 'Shortcut MediaStop could not be grabbed (another program holds it)'
		}));
		await expect(win.globalShortcut.register('MediaStop', () => {})).rejects.toBe(
			'Shortcut MediaStop could not be grabbed (another program holds it)'
		);
	});

	it('the opener sends the address or path and hands back refusals', async () => {
		const answers = [ok(), { ok: false, error: 'opener:open_url not allowed for the address file:///etc/passwd' }, ok()];
		const { win, sent } = await desktop(() => answers.shift());
		await win.opener.openUrl('https://www.youtube.com/results?search_query=a%20b');
		await expect(win.opener.openUrl('file:///etc/passwd')).rejects.toBe(
			'opener:open_url not allowed for the address file:///etc/passwd'
		);
		await win.opener.revealItemInDir('/home/u/.local/share/mavelin/logs/panic.log');
		expect(sent).toEqual([
			{ op: 'opener:open_url', args: { url: 'https://www.youtube.com/results?search_query=a%20b' } },
			{ op: 'opener:open_url', args: { url: 'file:///etc/passwd' } },
			{ op: 'opener:reveal_item_in_dir', args: { path: '/home/u/.local/share/mavelin/logs/panic.log' } }
		]);
	});
});

describe('window operations in a browser', () => {
	async function browser(fetchImpl: (url: string, init: RequestInit) => Promise<Response>) {
		vi.resetModules();
		vi.stubGlobal('location', new URL('http://127.0.0.1:4711/?token=s3cret'));
		vi.stubGlobal('history', { state: null, replaceState: () => {} });
		vi.stubGlobal('sessionStorage', { getItem: () => null, setItem: () => {} });
		const fetchMock = vi.fn(fetchImpl);
		vi.stubGlobal('fetch', fetchMock);
		const win: Win = await import('./window');
		return { win, fetchMock };
	}

	it('posts the operation by name with the token and {label, args}', async () => {
		const { win, fetchMock } = await browser(async (url) =>
			url.endsWith('outer_size') ? new Response('{"width":880,"height":400}', { status: 200 }) : new Response('null')
		);
		expect(win.currentWindow().label).toBe('main');
		await expect(win.currentWindow().outerSize()).resolves.toEqual({ width: 880, height: 400 });
		await new win.ShellWindow('panel-queue').setSize({ width: 320, height: 80 });
		const calls = fetchMock.mock.calls.map(([url, init]) => ({
			url,
			method: init.method,
			auth: (init.headers as Record<string, string>).Authorization,
			body: JSON.parse(String(init.body))
		}));
		expect(calls).toEqual([
			{ url: '/ipc/window%3Aouter_size', method: 'POST', auth: 'Bearer s3cret', body: { args: {} } },
			{
				url: '/ipc/window%3Aset_size',
				method: 'POST',
				auth: 'Bearer s3cret',
				body: { label: 'panel-queue', args: { width: 320, height: 80 } }
			}
		]);
	});

	it('an operation without meaning in the browser rejects with the shell text', async () => {
		const { win } = await browser(
			async () =>
				new Response('"dialog:open has no meaning in the browser front end (no native windows)"', { status: 400 })
		);
		await expect(win.dialog.open({ directory: true })).rejects.toBe(
			'dialog:open has no meaning in the browser front end (no native windows)'
		);
	});

	it('the opener opens web addresses in a new tab of the browser and refuses the rest', async () => {
		// The shell cannot start the user's browser for a page it does not show: the Last.fm
		// approval, the Plex link and the search on YouTube failed with its refusal.
		const { win, fetchMock } = await browser(
			async () => new Response('"opener:open_url has no meaning in the browser front end (no native windows)"', { status: 400 })
		);
		const tabs: { url: string; target: string; tab: { opener: unknown } }[] = [];
		let blocked = false;
		vi.stubGlobal('open', (url: string, target: string) => {
			if (blocked) return null;
			const tab = { opener: 'the page' as unknown };
			tabs.push({ url, target, tab });
			return tab;
		});
		await win.opener.openUrl('https://www.last.fm/api/auth/?api_key=k&token=t');
		await win.opener.openUrl('http://127.0.0.1:32400/web');
		for (const refused of ['javascript:alert(1)', 'file:///etc/passwd', 'data:text/html,x', 'no address'])
			await expect(win.opener.openUrl(refused)).rejects.toBe(`opener:open_url not allowed for the address ${refused}`);
		blocked = true;
		await expect(win.opener.openUrl('https://plex.tv/link')).rejects.toBe(
			'opener:open_url: the browser did not open a tab for https://plex.tv/link'
		);
		expect(tabs.map((t) => [t.url, t.target, t.tab.opener])).toEqual([
			['https://www.last.fm/api/auth/?api_key=k&token=t', '_blank', null],
			['http://127.0.0.1:32400/web', '_blank', null]
		]);
		expect(fetchMock).not.toHaveBeenCalled();
	});
});
