// Paired devices: the pairing link, the code field, the pairing window's clock, the last-sync
// wording, pairing and syncing; and the remote control of a paired device.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installFakeBridge, settle, type FakeBridge } from '$lib/shared/testing/fakeBridge';

let bridge: FakeBridge;

beforeEach(() => {
	bridge = installFakeBridge();
	vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
	vi.useRealTimers();
	bridge.uninstall();
	vi.restoreAllMocks();
});

const FP = 'ab'.repeat(32);
const link = (q: string) => `mavelin://pair?${q}`;

const toastList = async () => {
	const { toasts } = await import('../shared/toast');
	return get(toasts).map((t) => `${t.kind}: ${t.message}`);
};

function deferred<T>() {
	let resolve!: (v: T) => void;
	const promise = new Promise<T>((res) => (resolve = res));
	return { promise, resolve };
}

const overview = (over: Record<string, unknown> = {}) => ({
	name: 'Wohnzimmer-PC',
	server_enabled: true,
	server_available: true,
	fingerprint_short: 'AB:CD',
	peers: [],
	...over
});

describe('pairing link', () => {
	it.each([
		['a full link', link(`v=1&h=192.168.1.5&p=4535&fp=${FP}&c=123456&n=Handy`), { host: '192.168.1.5', port: 4535, fingerprint: FP, code: '123456', name: 'Handy' }],
		['an upper-case fingerprint, compared in lower case', link(`v=1&h=pc&p=1&fp=${FP.toUpperCase()}&c=000001`), { host: 'pc', port: 1, fingerprint: FP, code: '000001', name: 'pc' }],
		['white space around the link, the host for a missing name', `  ${link(`v=1&h=pc.ts.net&p=65535&fp=${FP}&c=654321`)}\n`, { host: 'pc.ts.net', port: 65535, fingerprint: FP, code: '654321', name: 'pc.ts.net' }],
		['an encoded name', link(`v=1&h=pc&p=80&fp=${FP}&c=123456&n=Jos%C3%A9s%20Handy`), { host: 'pc', port: 80, fingerprint: FP, code: '123456', name: 'Josés Handy' }],
		['version 2', link(`v=2&h=pc&p=4535&fp=${FP}&c=123456`), null],
		['no version', link(`h=pc&p=4535&fp=${FP}&c=123456`), null],
		['port 0', link(`v=1&h=pc&p=0&fp=${FP}&c=123456`), null],
		['port 65536', link(`v=1&h=pc&p=65536&fp=${FP}&c=123456`), null],
		['a port with letters', link(`v=1&h=pc&p=45a&fp=${FP}&c=123456`), null],
		['an empty host', link(`v=1&h=&p=4535&fp=${FP}&c=123456`), null],
		['63 hex digits', link(`v=1&h=pc&p=4535&fp=${FP.slice(1)}&c=123456`), null],
		['a non-hex fingerprint', link(`v=1&h=pc&p=4535&fp=${'g'.repeat(64)}&c=123456`), null],
		['a five-digit code', link(`v=1&h=pc&p=4535&fp=${FP}&c=12345`), null],
		['a seven-digit code', link(`v=1&h=pc&p=4535&fp=${FP}&c=1234567`), null],
		['another scheme', `https://pair?v=1&h=pc&p=4535&fp=${FP}&c=123456`, null]
	])('%s', async (_name, text, expected) => {
		const { parsePairLink } = await import('./devicesPanel.svelte');
		expect(parsePairLink(text)).toEqual(expected);
	});
});

describe('small rules of the panel', () => {
	it.each([
		['12a3 45 6', '123456'],
		['1234567', '123456'],
		['abc', ''],
		['98 76', '9876'],
		// as an input method for Japanese or Chinese types them unless switched over
		['１２３　４５６', '123456']
	])('the code field keeps the digits of %j', async (typed, kept) => {
		const { codeDigits } = await import('./devicesPanel.svelte');
		expect(codeDigits(typed)).toBe(kept);
	});

	// The order of the events as the two engines send them: Chromium's last input event still
	// belongs to the composition, WebKit's comes after its end.
	it.each([
		['Chromium', [['input', '１', true], ['input', '１２', true], ['end', '１２', false]]],
		['WebKit', [['input', '１', true], ['input', '１２', true], ['end', '１２', false], ['input', '１２', false]]]
	] as const)('the code typed with an input method stays in the field until its word is taken (%s)', async (_engine, events) => {
		const { DevicesPanelState } = await import('./devicesPanel.svelte');
		const dev = new DevicesPanelState(false);
		dev.setCode('98');
		const field = { value: '98' };
		for (const [kind, value, composing] of events) {
			// The method's text in the field while it composes: the digits before and its word.
			field.value = `98${value}`;
			dev.typeCode(field, composing);
			if (kind === 'input' && composing) expect([field.value, dev.codeInput]).toEqual([`98${value}`, '98']);
		}
		expect([field.value, dev.codeInput]).toEqual(['9812', '9812']);
		// Typed without an input method, or pasted: taken at once.
		field.value = '9812 3x';
		dev.typeCode(field, false);
		expect([field.value, dev.codeInput]).toEqual(['98123', '98123']);
	});

	it.each([
		[1500, 2],
		[1000, 1],
		[1, 1],
		[0, 0],
		[-4000, 0]
	])('%i ms before expiry show %i s', async (left, secs) => {
		const { remainingSecs } = await import('./devicesPanel.svelte');
		expect(remainingSecs(10_000 + left, 10_000)).toBe(secs);
	});

	const NOW = Date.parse('2026-03-10T12:00:00Z');
	it.each([
		[null, 'de', 'noch nie'],
		[NOW - 30_000, 'de', 'gerade eben'],
		[NOW + 5_000, 'de', 'gerade eben'],
		[NOW - 90_000, 'de', 'vor 2 Min.'],
		[NOW - 3_599_000, 'de', 'vor 60 Min.'],
		[NOW - 3_600_000, 'de', 'vor 1 Std.'],
		['2026-03-10T07:00:00+00:00', 'de', 'vor 5 Std.'],
		[NOW - 86_399_000, 'de', 'vor 24 Std.'],
		['2026-03-01T12:00:00+00:00', 'de', '1.3.2026'],
		['2026-03-01T12:00:00+00:00', 'en', '01/03/2026']
	])('last sync %j in %s: %s', async (lastSync, language, shown) => {
		const { syncWhenText } = await import('./devicesPanel.svelte');
		const i18n = await import('../shared/i18n');
		i18n.lang.set(language as 'de' | 'en');
		const t = syncWhenText(lastSync, NOW, language as 'de' | 'en');
		expect(i18n.translate(t.key, t.params).replace('never', 'noch nie')).toBe(shown);
	});

	it.each([
		['windows', null, false],
		['windows', 'Büro-PC ist nicht erreichbar', true],
		['windows', 'HTTP 500: lock', true],
		// the other device removed this one, or this one lost its token: pairing again helps
		['windows', 'HTTP 401: unbekanntes Gerät — bitte neu koppeln', false],
		['windows', 'Zugang fehlt — bitte neu koppeln', false],
		// reached: some rows wait for the clocks to agree
		['windows', 'Einträge mit einer Zeit mehr als einen Tag voraus warten: 3 — bitte Datum und Uhrzeit von Büro-PC und diesem Gerät prüfen', false],
		['android', 'Handy ist nicht erreichbar', false]
	])('a %s device with the error %j suggests its firewall: %s', async (platform, last_error, shown) => {
		const { firewallHint } = await import('./devicesPanel.svelte');
		expect(firewallHint({ platform, last_error })).toBe(shown);
	});

	it('the QR image is an image address, not markup', async () => {
		const { qrImageSrc } = await import('./devicesPanel.svelte');
		const src = qrImageSrc('<svg onload="x()"><rect/></svg>');
		expect(src.startsWith('data:image/svg+xml;charset=utf-8,')).toBe(true);
		expect(src).not.toMatch(/[<>"]/);
	});
});

describe('devices panel', () => {
	const make = async (mobile = false) => {
		const { DevicesPanelState } = await import('./devicesPanel.svelte');
		return new DevicesPanelState(mobile);
	};

	it('a failed first load is shown in place of the loading line; the desktop asks the firewall', async () => {
		bridge.on('devices_overview', () => {
			throw 'Gerätedienst nicht bereit';
		});
		bridge.on('firewall_status', () => ({ blocked: true, network: 'Public' }));
		const dev = await make();
		await dev.start();
		expect(dev.overview).toBeNull();
		expect(dev.loadError).toBe('Gerätedienst nicht bereit');
		expect(dev.firewall).toEqual({ blocked: true, network: 'Public' });
		dev.destroy();
	});

	it('the pairing window switches the server on first, counts down and closes itself at expiry', async () => {
		vi.useFakeTimers({ now: 1_000_000 });
		let enabled = false;
		bridge.on('devices_overview', () => overview({ server_enabled: enabled }));
		bridge.on('devices_set_server_enabled', (a) => void (enabled = a.enabled === true));
		bridge.on('pairing_open', () => ({ code: '123456', expires_in: 3, fingerprint_short: 'AB:CD', qr_svg: '<svg/>' }));
		const dev = await make();
		await dev.start();
		await dev.openWindow();
		expect(bridge.calls.map((c) => c.cmd).filter((c) => c !== 'devices_overview' && c !== 'firewall_status')).toEqual(['devices_set_server_enabled', 'pairing_open']);
		expect(dev.pairing?.expires).toBe(performance.now() + 3000);
		expect(dev.secondsLeft).toBe(3);
		await vi.advanceTimersByTimeAsync(2000);
		expect(dev.secondsLeft).toBe(1);
		await vi.advanceTimersByTimeAsync(1000);
		expect(dev.pairing).toBeNull();
		expect(dev.secondsLeft).toBe(0);
		dev.destroy();
		expect(bridge.callsOf('pairing_close')).toHaveLength(0);
	});

	it('the pairing window closes when its time is up also when the clock was set back meanwhile', async () => {
		vi.useFakeTimers({ now: 1_000_000_000 });
		bridge.on('devices_overview', () => overview({ server_enabled: true }));
		bridge.on('pairing_open', () => ({ code: '123456', expires_in: 120, fingerprint_short: 'AB:CD', qr_svg: null }));
		const dev = await make();
		await dev.start();
		await dev.openWindow();
		await vi.advanceTimersByTimeAsync(60_000);
		vi.setSystemTime(Date.now() - 3_600_000);
		await vi.advanceTimersByTimeAsync(1000);
		expect(dev.secondsLeft).toBe(59);
		await vi.advanceTimersByTimeAsync(59_000);
		expect(dev.pairing).toBeNull();
		dev.destroy();
	});

	it('the pairing window switches the server on also when another section switched it off after the panel loaded', async () => {
		let enabled = true;
		bridge.on('devices_overview', () => overview({ server_enabled: enabled }));
		bridge.on('devices_set_server_enabled', (a) => void (enabled = a.enabled === true));
		bridge.on('pairing_open', () => {
			if (!enabled) throw 'Erst „Andere Geräte dürfen sich verbinden“ einschalten.';
			return { code: '123456', expires_in: 120, fingerprint_short: 'AB:CD', qr_svg: null };
		});
		const dev = await make();
		await dev.start();
		// the network section's "Deaktivieren" is the same switch
		enabled = false;
		await dev.openWindow();
		expect(bridge.callsOf('devices_set_server_enabled')).toEqual([{ enabled: true }]);
		expect(dev.pairing?.code).toBe('123456');
		expect(dev.overview?.server_enabled).toBe(true);
		expect(await toastList()).toEqual([]);
		dev.destroy();
	});

	it('switching the server off takes the shown code away: the back end no longer accepts it', async () => {
		let enabled = true;
		bridge.on('devices_overview', () => overview({ server_enabled: enabled }));
		bridge.on('devices_set_server_enabled', (a) => void (enabled = a.enabled === true));
		bridge.on('pairing_open', () => ({ code: '123456', expires_in: 120, fingerprint_short: 'AB:CD', qr_svg: '<svg/>' }));
		const dev = await make();
		await dev.start();
		await dev.openWindow();
		expect(dev.pairing?.code).toBe('123456');
		await dev.setServerEnabled(false);
		expect(dev.overview?.server_enabled).toBe(false);
		expect(dev.pairing).toBeNull();
		dev.destroy();
		// the back end closed its window with the switch
		expect(bridge.callsOf('pairing_close')).toHaveLength(0);
	});

	it('a code shown while the program restarted is replaced by a new one: the new program knows no window', async () => {
		bridge.on('devices_overview', () => overview({ server_enabled: true }));
		let codes = 0;
		bridge.on('pairing_open', () => ({ code: String(111111 * ++codes), expires_in: 120, fingerprint_short: 'AB:CD', qr_svg: null }));
		const { writable } = await import('svelte/store');
		const connection = writable({ connected: true, reconnects: 0 });
		const { DevicesPanelState } = await import('./devicesPanel.svelte');
		const dev = new DevicesPanelState(false, connection);
		await dev.start();
		connection.set({ connected: false, reconnects: 0 });
		connection.set({ connected: true, reconnects: 1 });
		await settle();
		// Nothing shown: nothing opened.
		expect(bridge.callsOf('pairing_open')).toHaveLength(0);

		await dev.openWindow();
		expect(dev.pairing?.code).toBe('111111');
		connection.set({ connected: false, reconnects: 1 });
		connection.set({ connected: true, reconnects: 2 });
		await vi.waitFor(() => expect(dev.pairing?.code).toBe('222222'));
		dev.destroy();
		connection.set({ connected: false, reconnects: 2 });
		connection.set({ connected: true, reconnects: 3 });
		await settle();
		expect(bridge.callsOf('pairing_open')).toHaveLength(2);
	});

	it('another device pairing closes the open window with its notice; a sync event reloads the overview', async () => {
		bridge.on('devices_overview', () => overview());
		bridge.on('pairing_open', () => ({ code: '123456', expires_in: 120, fingerprint_short: 'AB:CD', qr_svg: null }));
		const dev = await make();
		await dev.start();
		await dev.openWindow();
		const loads = bridge.callsOf('devices_overview').length;
		bridge.fire('peers:changed', 'paired');
		await settle();
		expect(dev.pairing).toBeNull();
		expect(await toastList()).toContain('success: Ein Gerät hat sich gekoppelt.');
		bridge.fire('peers:changed', 'synced');
		await settle();
		expect(bridge.callsOf('devices_overview')).toHaveLength(loads + 2);
		dev.destroy();
	});

	it.each([
		['while the overview is read', 'devices_overview'],
		['while the new code is asked for', 'pairing_open']
	])('„Abbrechen" after „Neuer Code" leaves no window open, pressed %s', async (_, slow) => {
		let open = false;
		let release: () => void = () => {};
		let hold = false;
		const held = <T>(cmd: string, value: () => T) => async () => {
			if (hold && cmd === slow) await new Promise<void>((r) => (release = r));
			return value();
		};
		bridge.on('devices_overview', held('devices_overview', () => overview({ server_enabled: true })));
		bridge.on('pairing_open', held('pairing_open', () => ((open = true), { code: String(100000 + bridge.callsOf('pairing_open').length), expires_in: 120, fingerprint_short: 'AB:CD', qr_svg: null })));
		bridge.on('pairing_close', () => void (open = false));
		const dev = await make();
		await dev.start();
		await dev.openWindow();
		expect(dev.pairing?.code).toBe('100001');
		hold = true;
		const renewed = dev.openWindow();
		await settle();
		dev.cancelWindow();
		expect(dev.pairing).toBeNull();
		release();
		await renewed;
		await settle();
		expect(dev.pairing).toBeNull();
		expect(open).toBe(false);
		dev.destroy();
	});

	it('a code asked for again after „Abbrechen" stays open when the cancelled one answers last', async () => {
		let open = false;
		const answers: (() => void)[] = [];
		bridge.on('devices_overview', () => overview({ server_enabled: true }));
		bridge.on('pairing_open', () => {
			const code = String(100000 + bridge.callsOf('pairing_open').length);
			return new Promise((r) => answers.push(() => r((open = true, { code, expires_in: 120, fingerprint_short: 'AB:CD', qr_svg: null }))));
		});
		bridge.on('pairing_close', () => void (open = false));
		const dev = await make();
		await dev.start();
		const first = dev.openWindow();
		await settle();
		answers[0]();
		await first;
		const renewed = dev.openWindow();
		await settle();
		dev.cancelWindow();
		const again = dev.openWindow();
		await settle();
		answers[2]();
		await again;
		answers[1]();
		await renewed;
		await settle();
		expect(dev.pairing?.code).toBe('100003');
		expect(open).toBe(true);
		dev.destroy();
	});

	it('leaving the panel with an open window closes it at the back end', async () => {
		bridge.on('devices_overview', () => overview());
		bridge.on('pairing_open', () => ({ code: '123456', expires_in: 120, fingerprint_short: 'AB:CD', qr_svg: null }));
		bridge.on('pairing_close', () => {
			throw 'schon zu';
		});
		const dev = await make();
		await dev.start();
		await dev.openWindow();
		dev.destroy();
		await settle();
		expect(bridge.callsOf('pairing_close')).toHaveLength(1);
		bridge.fire('peers:changed', 'paired');
		await settle();
		expect(await toastList()).toEqual([]);
	});

	it('pairs with a probed device only once the key is confirmed, then syncs it without a sync notice', async () => {
		bridge.on('devices_overview', () => overview());
		bridge.on('peer_probe', () => ({ name: 'Handy', platform: 'android', version: '9.1.4', fingerprint: FP, fingerprint_short: 'AB:AB', pairing_open: true }));
		bridge.on('peer_pair', () => ({ device_id: 'd1', name: 'Handy' }));
		bridge.on('peer_sync_now', () => ({ ok: true, pulled: 3, pushed: 1, tracks_updated: 0, error: null }));
		const dev = await make();
		await dev.start();
		dev.manualHost = '  10.0.0.7 ';
		dev.manualPort = 4536;
		await dev.probeManual();
		expect(bridge.callsOf('peer_probe')).toEqual([{ host: '10.0.0.7', port: 4536 }]);
		dev.setCode('12a3 45 6');
		expect(dev.codeInput).toBe('123456');
		expect(dev.canPair).toBe(false);
		await dev.pairWithCode();
		expect(bridge.callsOf('peer_pair')).toEqual([]);
		dev.fingerprintConfirmed = true;
		expect(dev.canPair).toBe(true);
		await dev.pairWithCode();
		expect(bridge.callsOf('peer_pair')).toEqual([{ host: '10.0.0.7', port: 4536, fingerprint: FP, code: '123456' }]);
		expect(bridge.callsOf('peer_sync_now')).toEqual([{ deviceId: 'd1' }]);
		expect(dev.target).toBeNull();
		expect(dev.busy).toBeNull();
		expect(await toastList()).toEqual(['success: Gekoppelt mit Handy. Abgleich läuft…']);
		dev.destroy();
	});

	it.each([
		['a cleared field', null],
		['zero', 0],
		['a port above the range', 70000],
		['a fraction', 4535.5],
	])('a manual address with %s as its port is not probed and says why', async (_what, port) => {
		bridge.on('devices_overview', () => overview());
		const dev = await make();
		await dev.start();
		dev.manualHost = '10.0.0.7';
		dev.manualPort = port as unknown as number;
		await dev.probeManual();
		expect(bridge.callsOf('peer_probe')).toEqual([]);
		expect(await toastList()).toEqual(['error: Der Port muss eine ganze Zahl von 1 bis 65535 sein.']);
		dev.destroy();
	});

	// An IPv6 address goes in brackets before its port: "fd00::5:4535" is itself an address.
	it.each([
		['10.0.0.9', 'error: 10.0.0.9:4535 antwortet nicht: Zeitüberschreitung'],
		['fd00::5', 'error: [fd00::5]:4535 antwortet nicht: Zeitüberschreitung'],
		['[fd00::5]', 'error: [fd00::5]:4535 antwortet nicht: Zeitüberschreitung']
	])('a probe of %s that fails names the address', async (host, shown) => {
		bridge.on('devices_overview', () => overview());
		bridge.on('peer_probe', () => {
			throw 'Zeitüberschreitung';
		});
		const dev = await make();
		await dev.start();
		await dev.probe(host, 4535);
		expect(dev.target).toBeNull();
		expect(bridge.callsOf('peer_probe')).toEqual([{ host, port: 4535 }]);
		expect(await toastList()).toEqual([shown]);
		dev.destroy();
	});

	it.each([
		['changed tracks', { ok: true, pulled: 4, pushed: 2, tracks_updated: 5, error: null }, 1, 'success: Abgeglichen: 4 empfangen, 2 gesendet.'],
		['nothing changed', { ok: true, pulled: 0, pushed: 0, tracks_updated: 0, error: null }, 0, 'success: Abgeglichen: 0 empfangen, 0 gesendet.'],
		['a refusal with its text', { ok: false, pulled: 0, pushed: 0, tracks_updated: 0, error: 'nicht erreichbar' }, 0, 'error: nicht erreichbar'],
		['a refusal without one', { ok: false, pulled: 0, pushed: 0, tracks_updated: 0, error: null }, 0, 'error: Abgleich fehlgeschlagen']
	])('a sync with %s', async (_name, answer, bumps, notice) => {
		bridge.on('devices_overview', () => overview());
		bridge.on('peer_sync_now', () => answer);
		const ipc = await import('../shared/ipc');
		const dev = await make();
		await dev.start();
		const epoch = get(ipc.statsEpoch);
		await dev.sync('d1');
		expect(get(ipc.statsEpoch)).toBe(epoch + bumps);
		expect(await toastList()).toEqual([notice]);
		expect(dev.busy).toBeNull();
		dev.destroy();
	});

	it('removing a device while another syncs keeps that row running until its sync ends', async () => {
		const peers = [
			{ device_id: 'a', name: 'A', platform: 'linux', last_sync: null, last_error: null, reachable_role: 'peer' },
			{ device_id: 'b', name: 'B', platform: 'ios', last_sync: null, last_error: null, reachable_role: 'peer' }
		];
		bridge.on('devices_overview', () => overview({ peers }));
		const sync = deferred<unknown>();
		bridge.on('peer_sync_now', () => sync.promise);
		bridge.on('peer_remove', () => null);
		const { resolveConfirm } = await import('../shared/confirm');
		const dev = await make();
		await dev.start();
		const running = dev.sync('a');
		await settle();
		const removing = dev.remove(peers[1]);
		await settle();
		resolveConfirm(true);
		await removing;
		expect(bridge.callsOf('peer_remove')).toEqual([{ deviceId: 'b' }]);
		expect(dev.busy).toBe('sync:a');
		sync.resolve({ ok: true, pulled: 0, pushed: 0, tracks_updated: 0, error: null });
		await running;
		expect(dev.busy).toBeNull();
		dev.destroy();
	});

	// A probe asked for while a sync runs would not start: the buttons that ask are off
	// meanwhile, not pressed in vain, and on again once the sync ends.
	it('while a sync runs, asking a device about itself is off', async () => {
		bridge.on('devices_overview', () => overview());
		const sync = deferred<unknown>();
		bridge.on('peer_sync_now', () => sync.promise);
		const dev = await make();
		await dev.start();
		expect(dev.canProbe).toBe(true);
		const running = dev.sync('d1');
		await settle();
		expect(dev.canProbe).toBe(false);
		await dev.probe('10.0.0.9', 4535);
		expect(bridge.callsOf('peer_probe')).toHaveLength(0);
		sync.resolve({ ok: true, pulled: 0, pushed: 0, tracks_updated: 0, error: null });
		await running;
		expect(dev.canProbe).toBe(true);
		dev.destroy();
	});

	it('signing out all devices stops at the first failure', async () => {
		const peers = ['a', 'b', 'c'].map((id) => ({ device_id: id, name: id, platform: 'linux', last_sync: null, last_error: null, reachable_role: null }));
		bridge.on('devices_overview', () => overview({ peers }));
		bridge.on('peer_remove', (a) => {
			if (a.deviceId === 'b') throw 'Gerät b gesperrt';
		});
		const { confirmRequest, resolveConfirm } = await import('../shared/confirm');
		const dev = await make();
		await dev.start();
		const all = dev.removeAll();
		await settle();
		expect(get(confirmRequest)?.message).toBe('Alle 3 gekoppelten Geräte abmelden?\n\nIhre Zugänge werden sofort ungültig; zum Weiterverwenden neu koppeln. Abgeglichene Statistiken bleiben erhalten.');
		resolveConfirm(true);
		await all;
		expect(bridge.callsOf('peer_remove')).toEqual([{ deviceId: 'a' }, { deviceId: 'b' }]);
		expect(await toastList()).toEqual(['error: Gerät b gesperrt']);
		dev.destroy();
	});

	// The library's source picker follows these: without the news a removed device stayed
	// offered there, its library shown, until the panel was opened anew.
	it('tells every window of a device removed or paired here, and of none when nothing changed', async () => {
		const peers = ['a', 'b'].map((id) => ({ device_id: id, name: id, platform: 'linux', last_sync: null, last_error: null, reachable_role: 'peer' }));
		bridge.on('devices_overview', () => overview({ peers }));
		bridge.on('peer_sync_now', () => ({ ok: true, pulled: 0, pushed: 0, tracks_updated: 0, error: null }));
		let refuse = 'a';
		bridge.on('peer_remove', (a) => {
			if (a.deviceId === refuse) throw `Gerät ${refuse} gesperrt`;
		});
		const { resolveConfirm } = await import('../shared/confirm');
		const { followPairedDevices } = await import('../shared/pairedDevices');
		let told = 0;
		const stop = followPairedDevices(() => told++);
		const dev = await make();
		await dev.start();
		await settle();
		const answered = async (run: Promise<void>) => {
			await settle();
			resolveConfirm(true);
			await run;
			await settle();
			return told;
		};

		expect(await answered(dev.remove(peers[0]))).toBe(0); // refused: still paired
		expect(await answered(dev.remove(peers[1]))).toBe(1);
		refuse = 'b';
		expect(await answered(dev.removeAll())).toBe(2); // "a" went before "b" failed

		bridge.on('peer_probe', () => ({ name: 'Neu', fingerprint: FP, platform: 'linux' }));
		bridge.on('peer_pair', () => {
			throw 'Falscher Code (2 Versuche übrig)';
		});
		await dev.probe('10.0.0.9', 4535);
		dev.fingerprintConfirmed = true;
		dev.codeInput = '123456';
		await dev.pairWithCode();
		await settle();
		expect(told).toBe(2);
		bridge.on('peer_pair', () => ({ device_id: 'n1', name: 'Neu' }));
		dev.codeInput = '123456';
		await dev.pairWithCode();
		await settle();
		expect(told).toBe(3);
		stop();
		dev.destroy();
	});

	it('a name is saved only when it changed', async () => {
		bridge.on('devices_overview', () => overview());
		bridge.on('device_set_name', () => null);
		const dev = await make();
		await dev.start();
		expect(dev.nameInput).toBe('Wohnzimmer-PC');
		dev.nameInput = ' Wohnzimmer-PC ';
		await dev.saveName();
		expect(bridge.callsOf('device_set_name')).toEqual([]);
		dev.nameInput = ' Küche ';
		await dev.saveName();
		expect(bridge.callsOf('device_set_name')).toEqual([{ name: 'Küche' }]);
		expect(await toastList()).toEqual(['success: Gerätename gespeichert.']);
		dev.destroy();
	});

	it('a name being typed stays when the overview reloads; an untouched field follows the stored name', async () => {
		let stored = 'Wohnzimmer-PC';
		bridge.on('devices_overview', () => overview({ name: stored }));
		bridge.on('device_set_name', (a) => void (stored = String(a.name).trim()));
		const dev = await make();
		await dev.start();
		// Emptied to type anew, then a sync of a paired device reloads the overview: the old
		// name came back into the field, and what was typed next was added to it.
		dev.nameInput = '';
		bridge.fire('peers:changed', 'synced');
		await settle();
		expect(dev.nameInput).toBe('');
		dev.nameInput = 'Kü';
		bridge.fire('peers:changed', 'synced');
		await settle();
		expect(dev.nameInput).toBe('Kü');
		dev.nameInput = ' Küche ';
		await dev.saveName();
		expect(stored).toBe('Küche');
		// Renamed elsewhere (the settings of another window) while this field is left alone.
		stored = 'Küchen-PC';
		bridge.fire('peers:changed', 'synced');
		await settle();
		expect(dev.nameInput).toBe('Küchen-PC');
		dev.destroy();
	});

	it('a name longer than 40 characters, as the computer name may be, is not cut and saved by leaving the field', async () => {
		const host = 'lisa-mueller-thinkpad-x1-carbon-gen11.fritz.box';
		let stored = host;
		bridge.on('devices_overview', () => overview({ name: stored }));
		bridge.on('device_set_name', (a) => {
			const name = String(a.name).trim();
			if ([...name].length > 40) throw 'Name muss 1–40 Zeichen haben.';
			stored = name;
			return null;
		});
		const dev = await make();
		await dev.start();
		expect(dev.nameInput).toBe(host);
		// Only focused and left: nothing changed, nothing is saved.
		await dev.saveName();
		expect([bridge.callsOf('device_set_name'), stored, await toastList()]).toEqual([[], host, []]);
		// Shortened, but not enough: the refusal shows, the field keeps what was typed.
		dev.nameInput = host.slice(0, 45);
		await dev.saveName();
		expect([stored, dev.nameInput, await toastList()]).toEqual([host, host.slice(0, 45), ['error: Name muss 1–40 Zeichen haben.']]);
		dev.destroy();
	});
});

describe('pair-link handler', () => {
	it('refuses a broken link', async () => {
		const { handlePairLink } = await import('./devicesPanel.svelte');
		await handlePairLink('mavelin://pair?v=1&h=pc');
		expect(await toastList()).toEqual(['error: Das ist kein gültiger Mavelin-Kopplungscode.']);
		expect(bridge.callsOf('peer_pair')).toEqual([]);
	});

	it.each([
		['confirmed', true, [{ host: 'pc', port: 4535, fingerprint: FP, code: '123456' }], 'success: Gekoppelt mit PC. Abgleich läuft…'],
		['declined', false, [], null]
	])('asks first; %s', async (_name, answer, pairs, notice) => {
		bridge.on('peer_pair', () => ({ device_id: 'd', name: 'PC' }));
		const { handlePairLink } = await import('./devicesPanel.svelte');
		const { confirmRequest, resolveConfirm } = await import('../shared/confirm');
		const done = handlePairLink(link(`v=1&h=pc&p=4535&fp=${FP.toUpperCase()}&c=123456&n=PC`));
		await settle();
		const asked = get(confirmRequest);
		expect(asked?.message.split('\n\n').slice(0, 2)).toEqual(['Dieses Gerät mit „PC" (pc) koppeln?', `Fingerabdruck: ${FP}`]);
		expect([asked?.title, asked?.confirmLabel]).toEqual(['Gerät koppeln', 'Koppeln']);
		resolveConfirm(answer);
		await done;
		expect(bridge.callsOf('peer_pair')).toEqual(pairs);
		expect(await toastList()).toEqual(notice ? [notice] : []);
	});

	it('the same link handed over again while it pairs is not paired a second time', async () => {
		let finish: (v: unknown) => void = () => {};
		bridge.on('peer_pair', () => new Promise((r) => (finish = r)));
		const { handlePairLink } = await import('./devicesPanel.svelte');
		const { confirmRequest, resolveConfirm } = await import('../shared/confirm');
		const url = link(`v=1&h=pc&p=4535&fp=${FP}&c=123456&n=PC`);
		const first = handlePairLink(url);
		await settle();
		resolveConfirm(true);
		await settle();
		const again = handlePairLink(url);
		await settle();
		expect(get(confirmRequest)).toBeNull();
		await again;
		finish({ device_id: 'd', name: 'PC' });
		await first;
		expect(bridge.callsOf('peer_pair')).toHaveLength(1);
		expect(await toastList()).toEqual(['success: Gekoppelt mit PC. Abgleich läuft…']);
	});

	it('a link opened again after it paired is not sent with its spent code; a failed one may be tried again', async () => {
		let refuse = true;
		bridge.on('peer_pair', () => {
			if (refuse) throw 'Koppeln fehlgeschlagen: x';
			return { device_id: 'd', name: 'Büro-PC' };
		});
		const { handlePairLink } = await import('./devicesPanel.svelte');
		const { confirmRequest, resolveConfirm } = await import('../shared/confirm');
		const url = link(`v=1&h=pc2&p=4535&fp=${FP}&c=654321&n=PC`);
		const open = async () => {
			const done = handlePairLink(url);
			await settle();
			if (get(confirmRequest)) resolveConfirm(true);
			await done;
		};
		await open();
		refuse = false;
		await open();
		expect(bridge.callsOf('peer_pair')).toHaveLength(2);
		await open();
		expect(bridge.callsOf('peer_pair')).toHaveLength(2);
		expect((await toastList()).slice(-1)).toEqual(['info: Bereits gekoppelt mit Büro-PC.']);
	});
});

describe('peer remote control', () => {
	const state = (over: Record<string, unknown> = {}) => ({
		rev: 1,
		live: true,
		state: 'playing',
		position: 10,
		age_ms: 500,
		track: { path: '/m/a.flac', title: 'A', artist: 'X', album: null, duration: 12, rating: 3 },
		index: 0,
		count: 3,
		shuffle: false,
		repeat: 'none',
		volume: 0.5,
		upcoming: [],
		...over
	});

	/** The remote's view rendered on the server, its device telling `over` beside the usual state. */
	async function renderedRemote(over: Record<string, unknown>): Promise<string> {
		vi.resetModules();
		vi.doMock('./peerRemote.svelte', async (original) => {
			const m = await original<typeof import('./peerRemote.svelte')>();
			class Shown extends m.PeerRemoteState {
				constructor(id: string) {
					super(id);
					this.remote = state(over) as import('./peerRemote.svelte').RemoteState;
				}
			}
			return { ...m, PeerRemoteState: Shown };
		});
		try {
			const { render } = await import('svelte/server');
			const { default: View } = await import('../components/settings/PeerRemoteControl.svelte');
			return render(View, { props: { deviceId: 'd1', name: 'Laptop', onClose: () => {} } }).body;
		} finally {
			vi.doUnmock('./peerRemote.svelte');
			vi.resetModules();
		}
	}

	it.each([
		['paused: stands still', { state: 'paused' }, 1000, 10],
		['playing: age and the local clock', {}, 1000, 11.5],
		['playing: held at the end', {}, 5000, 12],
		['playing without a duration: not held', { track: null }, 5000, 15.5],
		['stopped: stands still', { state: 'stopped' }, 5000, 10]
	])('%s', async (_name, over, elapsed, expected) => {
		const { shownPosition } = await import('./peerRemote.svelte');
		// eslint-disable-next-line @typescript-eslint/no-explicit-any
		expect(shownPosition(state(over) as any, 100_000, 100_000 + elapsed)).toBeCloseTo(expected, 6);
	});

	// "all" and "one" were both just "pressed": which of them is on showed in the icon alone.
	it.each([
		['none', 'false', 'Wiederholen: aus'],
		['all', 'true', 'Wiederholen: alle'],
		['one', 'true', 'Wiederholen: ein Titel']
	])('the repeat button tells the mode %s in words', async (mode, pressed, title) => {
		const body = await renderedRemote({ repeat: mode });
		const button = body.match(/<button[^>]*aria-label="Wiederholen"[^>]*>/)?.[0] ?? '';
		expect(button).toContain(`aria-pressed="${pressed}"`);
		expect(button).toContain(`title="${title}"`);
	});

	it('names the playing and the upcoming tracks by tags that show something, else by the file or a dash', async () => {
		const body = await renderedRemote({
			track: { path: '/m/Song.flac', title: ' \u200b ', artist: '\ufeff', album: ' Blue ', duration: 12, rating: 0 },
			upcoming: [
				{ index: 1, title: ' \u200b', artist: ' ' },
				{ index: 2, title: ' Next ', artist: ' B ' }
			]
		});
		const text = (html: string) => html.replace(/<!--[^>]*-->/g, '').replace(/<[^>]+>/g, '');
		expect(text(body.match(/<p class="title[ "].*?<\/p>/s)?.[0] ?? '')).toBe('Song.flac');
		expect(text(body.match(/<p class="meta[ "].*?<\/p>/s)?.[0] ?? '')).toBe('Blue');
		expect([...body.matchAll(/<button[^>]*class="up-row[ "][^>]*>(.*?)<\/button>/gs)].map((b) => text(b[1]))).toEqual(['—', 'Next B']);
	});

	it('repeat cycles none → all → one → none; the lit star clears the rating; times read m:ss', async () => {
		const { nextRepeat, starsToSend, clockText } = await import('./peerRemote.svelte');
		expect([nextRepeat('none'), nextRepeat('all'), nextRepeat('one')]).toEqual(['all', 'one', 'none']);
		expect([starsToSend(3, 3), starsToSend(4, 3), starsToSend(1, 0)]).toEqual([0, 4, 1]);
		expect([clockText(0), clockText(65.9), clockText(-3), clockText(null), clockText(600)]).toEqual(['0:00', '1:05', '0:00', '–:––', '10:00']);
	});

	it.each([
		['the current entry', 0, 3, { i: 1, count: 3 }],
		['the last entry', 2, 3, { i: 3, count: 3 }],
		// a list loaded and nothing played yet, or the current track taken out of it
		['nothing current', -1, 12, null],
		['an empty list', 0, 0, null],
		['an index past the list', 3, 3, null]
	])('the place in the list: %s', async (_name, index, count, expected) => {
		const { queuePlace } = await import('./peerRemote.svelte');
		expect(queuePlace({ index, count })).toEqual(expected);
	});

	it('asks for a full state first, then waits on the revision; a failure retries every 3 s with a full state', async () => {
		vi.useFakeTimers();
		let fail = false;
		bridge.on('peer_remote_state', (a) => {
			if (fail) throw 'Gerät nicht erreichbar';
			if (a.since === 0) return state({ rev: 7 });
			fail = true;
			return state({ rev: 8 });
		});
		const { PeerRemoteState } = await import('./peerRemote.svelte');
		const rc = new PeerRemoteState('d1');
		rc.start();
		await vi.advanceTimersByTimeAsync(0);
		const asked = () => bridge.callsOf('peer_remote_state').map((a) => [a.since, a.wait]);
		expect(asked()).toEqual([[0, 0], [7, 20], [8, 20]]);
		expect(rc.remote?.rev).toBe(8);
		expect(rc.error).toBe('Gerät nicht erreichbar');
		await vi.advanceTimersByTimeAsync(2999);
		expect(asked()).toHaveLength(3);
		await vi.advanceTimersByTimeAsync(1);
		expect(asked()).toEqual([[0, 0], [7, 20], [8, 20], [0, 0]]);
		// back again: a full state, then a wait that the test leaves open
		bridge.on('peer_remote_state', (a) => (a.since === 0 ? state({ rev: 9 }) : new Promise(() => {})));
		await vi.advanceTimersByTimeAsync(3000);
		expect(rc.error).toBeNull();
		expect(rc.remote?.rev).toBe(9);
		expect(asked().slice(-2)).toEqual([[0, 0], [9, 20]]);
		rc.stop();
		const before = asked().length;
		await vi.advanceTimersByTimeAsync(10_000);
		expect(asked().length).toBeLessThanOrEqual(before + 1);
	});

	// A screen reader speaks every change of a focused slider's value: with the focus on the
	// remote's seek bar it read out the device's clock once a second.
	it('the seek bar says its position as the focus comes and as the user moves it, not as the device plays on', async () => {
		vi.useFakeTimers();
		const long = { duration: 300, path: '/m/a.flac', title: 'A', artist: 'X', album: null, rating: 3 };
		bridge.on('peer_remote_state', (a) => (a.since === 0 ? state({ track: long }) : new Promise(() => {})));
		bridge.on('peer_remote_command', () => ({ ok: true }));
		const { PeerRemoteState } = await import('./peerRemote.svelte');
		const rc = new PeerRemoteState('d1');
		rc.start();
		await vi.advanceTimersByTimeAsync(2000);
		expect(rc.seekSaid).toBeCloseTo(rc.position, 6);
		rc.seekFocused = true;
		const held = rc.seekSaid;
		await vi.advanceTimersByTimeAsync(3000);
		expect(rc.position).toBeGreaterThan(held + 2);
		expect(rc.seekSaid).toBe(held);
		rc.dragSeek(100);
		expect(rc.seekSaid).toBe(100);
		rc.commitSeek();
		await vi.advanceTimersByTimeAsync(2000);
		expect(rc.seekSaid).toBe(100);
		rc.seekFocused = false;
		expect(rc.seekSaid).toBeCloseTo(rc.position, 6);
		rc.stop();
	});

	it('carries the position on by the time that passed also when the clock was set back meanwhile', async () => {
		vi.useFakeTimers({ now: 1_000_000_000 });
		const long = { duration: 300, path: '/m/a.flac', title: 'A', artist: 'X', album: null, rating: 3 };
		bridge.on('peer_remote_state', (a) => (a.since === 0 ? state({ track: long }) : new Promise(() => {})));
		const { PeerRemoteState } = await import('./peerRemote.svelte');
		const rc = new PeerRemoteState('d1');
		rc.start();
		await vi.advanceTimersByTimeAsync(0);
		vi.setSystemTime(Date.now() - 3_600_000);
		await vi.advanceTimersByTimeAsync(2000);
		expect(rc.position).toBeCloseTo(12.5, 6);
		rc.stop();
	});

	it('a device that stops answering stops the clock where it was lost; it runs again once the device answers', async () => {
		vi.useFakeTimers();
		const long = { duration: 300, path: '/m/a.flac', title: 'A', artist: 'X', album: null, rating: 3 };
		let gone = false;
		bridge.on('peer_remote_state', (a) => {
			if (gone) return Promise.reject('192.168.1.5:7070 ist nicht erreichbar');
			if (a.since === 0) return state({ track: long, rev: 2 });
			// the long poll held open meets the device going away 5 s in
			return new Promise((_res, rej) => setTimeout(() => ((gone = true), rej('192.168.1.5:7070 ist nicht erreichbar')), 5000));
		});
		const { PeerRemoteState } = await import('./peerRemote.svelte');
		const rc = new PeerRemoteState('d1');
		rc.start();
		await vi.advanceTimersByTimeAsync(0);
		expect([rc.position, rc.current]).toEqual([10.5, true]);
		await vi.advanceTimersByTimeAsync(5000);
		expect(rc.error).toBe('192.168.1.5:7070 ist nicht erreichbar');
		expect([rc.position, rc.current]).toEqual([15.5, false]);
		// retries every 3 s fail as well: the shown place stays where the device was lost
		await vi.advanceTimersByTimeAsync(10_000);
		expect(bridge.callsOf('peer_remote_state').length).toBeGreaterThan(3);
		expect([rc.position, rc.current]).toEqual([15.5, false]);
		// back again, playing on from where it now is
		gone = false;
		bridge.on('peer_remote_state', (a) => (a.since === 0 ? state({ track: long, rev: 5, position: 40, age_ms: 0 }) : new Promise(() => {})));
		await vi.advanceTimersByTimeAsync(3000);
		expect([rc.error, rc.current, rc.remote?.rev]).toEqual([null, true, 5]);
		const back = rc.position;
		expect(back).toBeGreaterThanOrEqual(40);
		await vi.advanceTimersByTimeAsync(2000);
		expect(rc.position).toBeCloseTo(back + 2, 6);
		rc.stop();
	});

	it('an answer after closing is dropped; commands go out as they are and leave the state alone', async () => {
		const late = deferred<unknown>();
		bridge.on('peer_remote_state', () => late.promise);
		bridge.on('peer_remote_command', () => null);
		const { PeerRemoteState } = await import('./peerRemote.svelte');
		const rc = new PeerRemoteState('d1');
		rc.start();
		await settle();
		rc.stop();
		late.resolve(state());
		await settle();
		expect(rc.remote).toBeNull();

		const rc2 = new PeerRemoteState('d2');
		// eslint-disable-next-line @typescript-eslint/no-explicit-any
		rc2.remote = state({ repeat: 'one', shuffle: true }) as any;
		rc2.cycleRepeat();
		rc2.toggleShuffle();
		rc2.rate(3);
		rc2.dragSeek(4.5);
		rc2.commitSeek();
		rc2.pendingVolume = 0.25;
		rc2.commitVolume();
		await settle();
		expect(bridge.callsOf('peer_remote_command').map((a) => a.command)).toEqual([
			{ cmd: 'repeat', mode: 'none' },
			{ cmd: 'shuffle', on: false },
			{ cmd: 'rate', path: '/m/a.flac', stars: 0 },
			{ cmd: 'seek', position: 4.5 },
			{ cmd: 'volume', volume: 0.25 }
		]);
		expect([rc2.pendingSeek, rc2.pendingVolume, rc2.remote?.repeat]).toEqual([null, null, 'one']);
	});

	it('a seek dragged on one track is not sent once the device has gone on to another', async () => {
		let answer = deferred<unknown>();
		bridge.on('peer_remote_state', () => answer.promise);
		bridge.on('peer_remote_command', () => null);
		const { PeerRemoteState } = await import('./peerRemote.svelte');
		const rc = new PeerRemoteState('d1');
		rc.start();
		const first = answer;
		answer = deferred<unknown>();
		first.resolve(state());
		await settle();
		rc.dragSeek(11);
		rc.dragSeek(11.5);
		// the track runs out while the user still holds the bar
		const next = answer;
		answer = deferred<unknown>();
		next.resolve(state({ rev: 2, position: 0, track: { path: '/m/b.flac', title: 'B', artist: null, album: null, duration: 200, rating: 0 } }));
		await settle();
		rc.dragSeek(12);
		rc.commitSeek();
		// a drag begun on the new track goes out
		rc.dragSeek(30);
		rc.commitSeek();
		await settle();
		rc.stop();
		expect(bridge.callsOf('peer_remote_command').map((a) => a.command)).toEqual([{ cmd: 'seek', position: 30 }]);
		expect(rc.pendingSeek).toBeNull();
	});

	it('a slider let go where it was taken (no change follows) sends nothing and follows the device again', async () => {
		vi.useFakeTimers();
		bridge.on('peer_remote_state', (a) => (a.since === 0 ? state({ track: { path: '/m/a.flac', title: 'A', artist: null, album: null, duration: 300, rating: 0 } }) : new Promise(() => {})));
		bridge.on('peer_remote_command', () => null);
		const { PeerRemoteState } = await import('./peerRemote.svelte');
		const rc = new PeerRemoteState('d1');
		rc.start();
		await vi.advanceTimersByTimeAsync(0);
		rc.dragSeek(20);
		rc.dragSeek(10);
		rc.dragVolume(0.5);
		rc.letGoSlider();
		await vi.advanceTimersByTimeAsync(2000);
		expect([rc.pendingSeek, rc.pendingVolume]).toEqual([null, null]);
		// 10 s into the track, half a second old, and two seconds on: not frozen at the drag
		expect(rc.position).toBeCloseTo(12.5, 6);
		// a change right after the let-go still sends, once
		rc.dragSeek(42);
		rc.letGoSlider();
		rc.commitSeek();
		await vi.advanceTimersByTimeAsync(1000);
		rc.stop();
		expect(bridge.callsOf('peer_remote_command').map((a) => a.command)).toEqual([{ cmd: 'seek', position: 42 }]);
	});

	it('quick volume steps and seeks end where the last one was set, whatever order requests out at once would land in', async () => {
		// Each request travels on a connection of its own and the device runs each on a
		// thread of its own: of two out at once, either may be carried out last.
		let volume = 0.5;
		let position = 0;
		let held: (() => void)[] = [];
		bridge.on('peer_remote_command', (a) => {
			const c = a.command as { cmd: string; volume?: number; position?: number };
			if (c.cmd === 'next' || c.cmd === 'toggle') return null;
			return new Promise((done) =>
				held.push(() => {
					if (c.cmd === 'volume') volume = c.volume!;
					if (c.cmd === 'seek') position = c.position!;
					done(null);
				})
			);
		});
		const releaseNewestFirst = async () => {
			for (let round = 0; round < 20 && held.length; round++) {
				const now = held.reverse();
				held = [];
				now.forEach((run) => run());
				await settle();
			}
		};
		const { PeerRemoteState } = await import('./peerRemote.svelte');
		const rc = new PeerRemoteState('d1');
		for (const v of [0.45, 0.4, 0.35, 0.3]) {
			rc.pendingVolume = v;
			rc.commitVolume();
		}
		for (const p of [30, 95.5]) {
			rc.dragSeek(p);
			rc.commitSeek();
		}
		void rc.send({ cmd: 'next' });
		await settle();
		await releaseNewestFirst();
		expect([volume, position]).toEqual([0.3, 95.5]);
		const sent = bridge.callsOf('peer_remote_command').map((a) => (a.command as { cmd: string }).cmd);
		// "next" came after the seeks and does not overtake them.
		expect(sent.at(-1)).toBe('next');
	});

	it('a command the device does not take drops those given while it was on its way, and the next one goes out', async () => {
		const refused = deferred<unknown>();
		bridge.on('peer_remote_state', () => new Promise(() => {}));
		bridge.on('peer_remote_command', (a) =>
			(a.command as { cmd: string }).cmd === 'toggle' ? refused.promise.then(() => Promise.reject('Gerät nicht erreichbar')) : null
		);
		const { PeerRemoteState } = await import('./peerRemote.svelte');
		const rc = new PeerRemoteState('d1');
		rc.start();
		const clicks = [rc.send({ cmd: 'toggle' }), rc.send({ cmd: 'next' }), rc.send({ cmd: 'next' })];
		await settle();
		refused.resolve(null);
		await Promise.all(clicks);
		expect(rc.error).toBe('Gerät nicht erreichbar');
		await rc.send({ cmd: 'prev' });
		rc.stop();
		expect(bridge.callsOf('peer_remote_command').map((a) => (a.command as { cmd: string }).cmd)).toEqual(['toggle', 'prev']);
		expect(rc.error).toBeNull();
	});

	it('quick clicks on shuffle, repeat and a star build on the click before, not on the state the device has not yet answered', async () => {
		let answer = deferred<unknown>();
		const next = (over: Record<string, unknown>) => {
			const now = answer;
			answer = deferred<unknown>();
			now.resolve(state(over));
		};
		bridge.on('peer_remote_state', () => answer.promise);
		const refuse = new Set<string>();
		bridge.on('peer_remote_command', (a) => {
			const cmd = (a.command as { cmd: string }).cmd;
			if (refuse.has(cmd)) throw 'Gerät nicht erreichbar';
			return null;
		});
		const { PeerRemoteState } = await import('./peerRemote.svelte');
		const rc = new PeerRemoteState('d1');
		rc.start();
		next({ rev: 1 });
		await settle();
		const sent = () => bridge.callsOf('peer_remote_command').map((a) => a.command);

		// two clicks each before the device's next state: none → all → one, on → off, 4 then cleared
		rc.cycleRepeat();
		rc.cycleRepeat();
		rc.toggleShuffle();
		rc.toggleShuffle();
		rc.rate(4);
		rc.rate(4);
		await settle();
		expect(sent()).toEqual([
			{ cmd: 'repeat', mode: 'all' },
			{ cmd: 'repeat', mode: 'one' },
			{ cmd: 'shuffle', on: true },
			{ cmd: 'shuffle', on: false },
			{ cmd: 'rate', path: '/m/a.flac', stars: 4 },
			{ cmd: 'rate', path: '/m/a.flac', stars: 0 }
		]);

		// Once the device has answered, its state counts again, also where it took another
		// value than asked (changed there meanwhile).
		next({ rev: 2, repeat: 'one', shuffle: true, track: { path: '/m/a.flac', title: 'A', artist: 'X', album: null, duration: 12, rating: 0 } });
		await settle();
		rc.cycleRepeat();
		rc.toggleShuffle();
		rc.rate(2);
		await settle();
		expect(sent().slice(6)).toEqual([
			{ cmd: 'repeat', mode: 'none' },
			{ cmd: 'shuffle', on: false },
			{ cmd: 'rate', path: '/m/a.flac', stars: 2 }
		]);

		// A click the device did not take is not built on.
		next({ rev: 3, repeat: 'none', shuffle: false });
		await settle();
		refuse.add('repeat');
		rc.cycleRepeat();
		await settle();
		refuse.clear();
		rc.cycleRepeat();
		await settle();
		rc.stop();
		expect(sent().slice(9)).toEqual([
			{ cmd: 'repeat', mode: 'all' },
			{ cmd: 'repeat', mode: 'all' }
		]);
	});
});
