// The output picker's search and Sonos group edit, with the discoveries stubbed.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { GroupNote } from '$lib/player/outputPicker';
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

const dev = (id: string, model = 'One') => ({ id, name: `N-${id}`, ip: `10.0.0.${id.length}`, model });

describe('output picker', () => {
	it('runs four discoveries at once with 3 s each; one timing out still shows the rest', async () => {
		const { discoverAll, nothingFound, sinkFor } = await import('$lib/player/outputPicker');
		let inFlight = 0;
		let most = 0;
		const answer = (value: unknown) => async () => {
			most = Math.max(most, ++inFlight);
			await new Promise((r) => setTimeout(r, 5));
			inFlight--;
			if (value instanceof Error) throw value.message;
			return value;
		};
		bridge.on('discover_sonos', answer([dev('s1'), dev('s2')]));
		bridge.on('discover_dlna', answer(new Error('Failed to discover DLNA: timed out')));
		bridge.on('discover_chromecast', answer(null));
		// The flavours as discover_airplay writes them.
		bridge.on('discover_airplay', answer([{ ...dev('a1', 'AirPort Express'), flavor: 'Legacy' }, { ...dev('a2', 'HomePod'), flavor: 'Modern' }]));
		const lists = await discoverAll();
		expect(most).toBe(4);
		for (const kind of ['sonos', 'dlna', 'chromecast', 'airplay']) expect(bridge.callsOf(`discover_${kind}`)).toEqual([{ timeoutSecs: 3 }]);
		expect(lists.sonos.map((d) => d.id)).toEqual(['s1', 's2']);
		expect(lists.dlna).toEqual([]);
		expect(lists.chromecast).toEqual([]);
		expect(lists.airplay.map((d) => d.model)).toEqual(['AirPort Express (RAOP-only)', 'HomePod']);
		expect(lists.airplay[0]).not.toHaveProperty('flavor');
		expect(nothingFound(lists)).toBe(false);
		expect(sinkFor('airplay', lists.airplay[1])).toEqual({ kind: 'airplay', deviceId: 'a2', name: 'N-a2', host: '10.0.0.2' });
	});

	it('applies a group in turn: ticked ones join, unticked ones leave, a failure goes on', async () => {
		const { applySonosGroup, startSelection } = await import('$lib/player/outputPicker');
		const sonos = [dev('c'), dev('x'), dev('y'), dev('z')];
		const sel = startSelection(sonos, 'c');
		expect(sel).toEqual({ x: false, y: false, z: false });
		bridge.on('sonos_leave_group', ({ deviceId }) => {
			if (deviceId === 'x') throw 'Failed to leave group: unreachable';
		});
		bridge.on('sonos_join_group', () => null);
		const failed = await applySonosGroup('c', sonos, sel);
		expect(failed.map((d) => d.id)).toEqual(['x']);
		expect(bridge.calls.map((c) => [c.cmd, c.args])).toEqual([
			['sonos_leave_group', { deviceId: 'x' }],
			['sonos_leave_group', { deviceId: 'y' }],
			['sonos_leave_group', { deviceId: 'z' }]
		]);
		expect(console.error).toHaveBeenCalledWith('sonos group op:', 'x', 'Failed to leave group: unreachable');
		bridge.calls.length = 0;
		await applySonosGroup('c', sonos, { ...sel, y: true });
		expect(bridge.calls.map((c) => [c.cmd, c.args])).toEqual([
			['sonos_leave_group', { deviceId: 'x' }],
			['sonos_leave_group', { deviceId: 'z' }],
			['sonos_join_group', { deviceId: 'y', coordinatorId: 'c' }]
		]);
	});

	it('regroups around a player that still follows the leader the user unticked', async () => {
		const { applySonosGroup } = await import('$lib/player/outputPicker');
		// A household as the players keep it: who follows whom. A player joins only a leader;
		// a leader that leaves hands its followers to the first of them.
		const follows: Record<string, string | null> = { b: 'a', c: null, a: null };
		bridge.on('sonos_leave_group', ({ deviceId }) => {
			const rest = Object.keys(follows).filter((p) => follows[p] === deviceId);
			for (const p of rest) follows[p] = p === rest[0] ? null : rest[0];
			follows[deviceId as string] = null;
		});
		bridge.on('sonos_join_group', ({ deviceId, coordinatorId }) => {
			if (follows[coordinatorId as string] !== null) throw 'SetAVTransportURI -> HTTP 500 Internal Server Error: <errorCode>800</errorCode>';
			follows[deviceId as string] = coordinatorId as string;
		});
		// The dialog around b, listed first; c ticked, a (b's leader) left unticked.
		const failed = await applySonosGroup('b', [dev('b'), dev('c'), dev('a')], { c: true, a: false });
		expect(failed).toEqual([]);
		expect(follows).toEqual({ b: null, c: 'b', a: null });
	});

	it('calls a group updated only when every player took its part, else names those that did not', async () => {
		const { applySonosGroup, groupOutcome } = await import('$lib/player/outputPicker');
		const { lang } = await import('$lib/shared/i18n');
		const sonos = [dev('c'), dev('x'), dev('y'), dev('z')];
		// y is switched off, z answers a SOAP fault for the join; x leaves as asked.
		bridge.on('sonos_leave_group', () => null);
		bridge.on('sonos_join_group', ({ deviceId }) => {
			if (deviceId === 'y') throw 'SetAVTransportURI http://10.0.0.1:1400/MediaRenderer/AVTransport/Control: timed out';
			if (deviceId === 'z') throw 'SetAVTransportURI -> HTTP 500 Internal Server Error: <s:Fault/>';
		});
		const failed = await applySonosGroup('c', sonos, { x: false, y: true, z: true });
		expect(failed.map((d) => d.id)).toEqual(['y', 'z']);
		expect(groupOutcome(failed)).toBe('Gruppe nur teilweise aktualisiert — fehlgeschlagen: N-y, N-z');
		expect(groupOutcome([])).toBe('Gruppe aktualisiert');
		lang.set('en');
		try {
			expect(groupOutcome(failed)).toBe('Group only partly updated — failed: N-y, N-z');
		} finally {
			lang.set('de');
		}
	});

	it('applies a group to the players listed when a search ends while the group dialog is open', async () => {
		const { applySonosGroup, startSelection } = await import('$lib/player/outputPicker');
		bridge.on('sonos_leave_group', () => null);
		bridge.on('sonos_join_group', () => null);
		// Opened on the list before the search: x ticked; then y went away and w came.
		const sel = { ...startSelection([dev('c'), dev('x'), dev('y')], 'c'), x: true };
		await applySonosGroup('c', [dev('c'), dev('x'), dev('w')], sel);
		expect(bridge.calls.map((c) => [c.cmd, c.args])).toEqual([
			// shown unticked, so it plays on its own as any unticked player does
			['sonos_leave_group', { deviceId: 'w' }],
			['sonos_join_group', { deviceId: 'x', coordinatorId: 'c' }]
		]);
	});

	it('shows no earlier message while a new apply is under way', async () => {
		const { applyGroupEdit } = await import('$lib/player/outputPicker');
		let release = () => {};
		const asked = new Promise<void>((askedNow) => {
			bridge.on('sonos_join_group', () => new Promise<null>((r) => ((release = () => r(null)), askedNow())));
		});
		bridge.on('sonos_leave_group', () => null);
		// What the dialog shows: the last thing it was told, starting with an earlier try's result.
		let shown = 'Gruppe nur teilweise aktualisiert — fehlgeschlagen: N-x';
		const done = applyGroupEdit(dev('c'), [dev('c'), dev('x')], { x: true }, (m) => (shown = m?.('de') ?? ''));
		await asked;
		expect(shown).toBe('');
		release();
		await done;
		expect(shown).toBe('Gruppe aktualisiert');
		await applyGroupEdit(dev('c'), [dev('x')], { x: true }, (m) => (shown = m?.('de') ?? ''));
		expect(shown).toBe('N-c wurde bei der letzten Suche nicht mehr gefunden — nichts geändert');
	});

	// The dialog draws its message in the language it shows and again when that changes: a
	// message written out when the apply ended stayed German after a switch to English.
	it('words the message of an ended apply in the language asked for, whichever the store held then', async () => {
		const { applyGroupEdit } = await import('$lib/player/outputPicker');
		const { lang } = await import('$lib/shared/i18n');
		lang.set('de');
		bridge.on('sonos_leave_group', () => null);
		bridge.on('sonos_join_group', ({ deviceId }) => {
			if (deviceId === 'y') throw "Sonos device 'y' nicht im Cache — Discovery laufen lassen";
		});
		type Device = ReturnType<typeof dev>;
		const cases: [string, [Device, Device[], Record<string, boolean>], string, string][] = [
			['updated', [dev('c'), [dev('c'), dev('x')], { x: true }], 'Gruppe aktualisiert', 'Group updated'],
			['partly', [dev('c'), [dev('c'), dev('y')], { y: true }], 'Gruppe nur teilweise aktualisiert — fehlgeschlagen: N-y', 'Group only partly updated — failed: N-y'],
			['coordinator gone', [dev('c'), [dev('x')], { x: true }], 'N-c wurde bei der letzten Suche nicht mehr gefunden — nichts geändert', 'N-c was not found by the last search — nothing changed']
		];
		for (const [what, [coordinator, sonos, selection], de, en] of cases) {
			let note: GroupNote | null = null;
			await applyGroupEdit(coordinator, sonos, selection, (m) => (note = m));
			const shown = note as GroupNote | null;
			expect([shown?.('de'), shown?.('en')], what).toEqual([de, en]);
		}
	});

	it('sends nothing when the search that ended while the dialog was open lost its coordinator', async () => {
		const { applySonosGroup, groupFailure } = await import('$lib/player/outputPicker');
		bridge.on('sonos_leave_group', () => null);
		bridge.on('sonos_join_group', () => null);
		const gone = await applySonosGroup('c', [dev('x'), dev('y')], { x: true }).catch((e: unknown) => e);
		expect(bridge.calls).toEqual([]);
		expect(groupFailure(dev('c'), gone)).toBe('N-c wurde bei der letzten Suche nicht mehr gefunden — nichts geändert');
		expect(groupFailure(dev('c'), 'lock')).toBe('lock');
	});

	it('shows the local entry as active and the empty notice with its straight quote', async () => {
		const { default: OutputPicker } = await import('$lib/components/dialogs/OutputPicker.svelte');
		const { body } = render(OutputPicker, { props: { onClose() {} } });
		expect(body).toContain('aria-label="Ausgabegerät auswählen"');
		expect(body).toContain('Lokal (dieser PC)');
		expect(body).toContain('aktiv');
		expect(body).toContain('klick „↻ Suchen".');
	});
});
