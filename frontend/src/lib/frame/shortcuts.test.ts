import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installFakeBridge, settle, type FakeBridge } from '$lib/shared/testing/fakeBridge';
import type { TrackMetadata } from '../shared/track';

let bridge: FakeBridge;
let mod: typeof import('./shortcuts');
let player: typeof import('../player/playerStore');
let drops: typeof import('./fileDrop');
let playlist: typeof import('../playlist/playlistStore');
let frame: typeof import('./frame');
let pressHandlers: Map<string, (e: { shortcut: string; state: 'Pressed' }) => void>;

const track = (path: string, duration = 200): TrackMetadata => ({ ...placeholder(path), duration, title: 'T' });
let placeholder: (p: string) => TrackMetadata;

beforeEach(async () => {
	vi.useFakeTimers({ now: 1_000_000 });
	bridge = installFakeBridge({ page: false });
	pressHandlers = new Map();
	vi.doMock('$lib/shared/window', async (orig) => ({
		...(await orig<typeof import('../shared/window')>()),
		globalShortcut: {
			register: async (s: string, h: (e: { shortcut: string; state: 'Pressed' }) => void) => void pressHandlers.set(s, h),
			unregisterAll: async () => pressHandlers.clear()
		}
	}));
	for (const c of ['pause', 'resume', 'stop', 'seek', 'set_volume', 'record_playback_event', 'record_play_start_full', 'record_play_end', 'save_playlist_state', 'get_track_tags_batch', 'save_setting', 'lastfm_now_playing', 'listenbrainz_now_playing'])
		bridge.on(c, () => null);
	bridge.on('get_track_stats_batch', () => ({}));
	bridge.on('play_track', (a) => track(String(a.path)));
	drops = await import('./fileDrop');
	placeholder = drops.placeholderTrack;
	player = await import('../player/playerStore');
	playlist = await import('../playlist/playlistStore');
	frame = await import('./frame');
	mod = await import('./shortcuts');
	vi.spyOn(console, 'log').mockImplementation(() => {});
	vi.spyOn(console, 'error').mockImplementation(() => {});
	vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
	vi.doUnmock('$lib/shared/window');
	bridge.uninstall();
	vi.useRealTimers();
	vi.restoreAllMocks();
});

function key(code: string, mods: { ctrl?: boolean; shift?: boolean; alt?: boolean } = {}, target: unknown = { tagName: 'BODY' }) {
	return {
		code,
		ctrlKey: !!mods.ctrl,
		shiftKey: !!mods.shift,
		altKey: !!mods.alt,
		target,
		preventDefault: vi.fn(),
		stopPropagation: vi.fn()
	} as unknown as KeyboardEvent & { preventDefault: ReturnType<typeof vi.fn> };
}

async function playing(position: number, duration = 200, volume = 1) {
	await player.playerStore.playTrack('/m/a.mp3');
	player.playerStore.setCurrentTrack(track('/m/a.mp3', duration));
	// It has played that long: a play counts once the engine's position follows the clock.
	await vi.advanceTimersByTimeAsync(position * 1000);
	bridge.fire('player:position', position);
	await player.playerStore.setVolume(volume);
	bridge.calls.length = 0;
}

describe('the shortcut map', () => {
	it('has the 18 defaults in order and lays a stored map over them', async () => {
		expect(Object.keys(mod.DEFAULT_SHORTCUTS)).toHaveLength(18);
		bridge.on('get_setting', () => JSON.stringify({ play_pause: { key: 'KeyK' }, mine: { key: 'KeyQ' } }));
		await mod.shortcutStore.load();
		const s = get(mod.shortcutStore);
		expect(s.isLoaded).toBe(true);
		expect(Object.keys(s.shortcuts)[0]).toBe('play_pause');
		expect(s.shortcuts.mine).toEqual({ key: 'KeyQ' });
		expect(mod.shortcutStore.findActionByShortcut(key('KeyK'))).toBe('play_pause');
		expect(mod.shortcutStore.findActionByShortcut(key('Space'))).toBeNull();
		expect(mod.shortcutStore.getActions().map((a) => a.id)).not.toContain('focus_search');
	});

	it('is loaded also when reading fails, and the earlier of two equal keys wins', async () => {
		bridge.on('get_setting', () => {
			throw 'locked';
		});
		await mod.shortcutStore.load();
		expect(get(mod.shortcutStore).isLoaded).toBe(true);
		await mod.shortcutStore.setShortcut('stop', { key: 'Space' });
		expect(mod.shortcutStore.findActionByShortcut(key('Space'))).toBe('play_pause');
	});

	it('keys set while the stored map cannot be read never overwrite it, and are laid over it once it can', async () => {
		let stored: string | null = JSON.stringify({ play_pause: { key: 'KeyK' }, mute: { key: 'KeyQ' } });
		let readable = false;
		bridge.on('get_setting', () => {
			if (!readable) throw 'database is locked';
			return stored;
		});
		bridge.on('save_setting', (args) => void (stored = String(args.value)));
		await mod.shortcutStore.load();
		await mod.shortcutStore.setShortcut('stop', { key: 'KeyX' });
		expect(get(mod.shortcutStore).shortcuts.stop).toEqual({ key: 'KeyX' });
		expect(bridge.callsOf('save_setting')).toEqual([]);

		readable = true;
		await mod.shortcutStore.setShortcut('next_track', null);
		const written = JSON.parse(stored!);
		expect([written.play_pause, written.mute, written.stop, written.next_track]).toEqual([{ key: 'KeyK' }, { key: 'KeyQ' }, { key: 'KeyX' }, null]);
		expect(get(mod.shortcutStore).shortcuts).toEqual(written);

		// Read once, a change is written without asking again; "all back" needs no stored map at all.
		const reads = bridge.callsOf('get_setting').length;
		await mod.shortcutStore.resetShortcut('mute');
		expect(bridge.callsOf('get_setting')).toHaveLength(reads);
		expect(JSON.parse(stored!).mute).toEqual(mod.DEFAULT_SHORTCUTS.mute);
	});

	it('a key whose save the program refuses goes back to the stored one, in the editor and for the key presses, and says why', async () => {
		bridge.on('get_setting', () => JSON.stringify({ stop: { key: 'KeyS' } }));
		await mod.shortcutStore.load();
		bridge.on('save_setting', () => {
			throw 'Failed to save setting: database or disk is full';
		});
		await mod.shortcutStore.setShortcut('stop', { key: 'KeyX' });
		expect(mod.shortcutStore.getActions().find((a) => a.id === 'stop')?.shortcut).toEqual({ key: 'KeyS' });
		expect(mod.shortcutStore.findActionByShortcut(key('KeyX'))).toBeNull();
		expect(mod.shortcutStore.findActionByShortcut(key('KeyS'))).toBe('stop');
		const { toasts } = await import('../shared/toast');
		expect(get(toasts).map((t) => t.message)).toEqual(['Einstellung konnte nicht gespeichert werden: Failed to save setting: database or disk is full']);
	});

	it('shows a stored entry that names no key as unset, and the editor still lists every action', async () => {
		bridge.on('get_setting', () => JSON.stringify({ stop: 'KeyS', mute: { ctrl: true }, next_track: 7 }));
		await mod.shortcutStore.load();
		const shown = Object.fromEntries(mod.shortcutStore.getActions().map((a) => [a.id, mod.formatShortcut(a.shortcut)]));
		expect([shown.stop, shown.mute, shown.next_track, shown.play_pause]).toEqual(['-', '-', '-', 'Space']);
	});

	it('a key recorded on Ctrl+F or Ctrl+P runs its action; unbound, those keys are still kept from the web view', async () => {
		bridge.on('get_setting', () => null);
		bridge.on('save_setting', () => null);
		await mod.shortcutStore.load();
		await mod.shortcutStore.setShortcut('toggle_radio', { key: 'KeyF', ctrl: true });
		await mod.shortcutStore.setShortcut('stop', { key: 'KeyP', ctrl: true });
		expect(mod.shortcutStore.findActionByShortcut(key('KeyF', { ctrl: true }))).toBe('toggle_radio');
		expect(mod.shortcutStore.findActionByShortcut(key('KeyP', { ctrl: true }))).toBe('stop');
		await mod.shortcutStore.resetAll();
		expect(mod.shortcutStore.findActionByShortcut(key('KeyF', { ctrl: true }))).toBe('focus_search');
		// Two listed actions on one key: the earlier still wins.
		await mod.shortcutStore.setShortcut('mute', { key: 'Space' });
		expect(mod.shortcutStore.findActionByShortcut(key('Space'))).toBe('play_pause');
	});

	it('a key set in another window works here once this window has the focus again', async () => {
		let stored: string | null = null;
		bridge.on('get_setting', () => stored);
		const heard = new Map<string, (e: { target: unknown }) => void>();
		const win = { addEventListener: (t: string, fn: (e: { target: unknown }) => void) => heard.set(t, fn), removeEventListener: (t: string) => heard.delete(t) };
		await mod.shortcutStore.load();
		const stop = mod.shortcutStore.followOtherWindows(win as unknown as Window);
		// The settings window records Ctrl+J for mute and saves the map.
		stored = JSON.stringify({ ...mod.DEFAULT_SHORTCUTS, mute: { key: 'KeyJ', ctrl: true } });
		heard.get('focus')!({ target: {} }); // a control of this window took the focus
		await settle();
		expect(mod.shortcutStore.findActionByShortcut(key('KeyJ', { ctrl: true }))).toBeNull();
		heard.get('focus')!({ target: win });
		await settle();
		expect(mod.shortcutStore.findActionByShortcut(key('KeyJ', { ctrl: true }))).toBe('mute');
		expect(mod.shortcutStore.findActionByShortcut(key('KeyM'))).toBeNull();
		stop();
		expect(heard.has('focus')).toBe(false);
	});

	it.each([
		[null, '-'],
		[{ key: 'KeyS', ctrl: true }, 'Ctrl + S'],
		[{ key: 'ArrowRight', shift: true, ctrl: true, alt: true }, 'Ctrl + Shift + Alt + →'],
		[{ key: 'Comma', ctrl: true }, 'Ctrl + ,'],
		[{ key: 'Digit4' }, '4'],
		[{ key: 'Space' }, 'Space']
	])('formats %j as %s', (s, text) => {
		expect(mod.formatShortcut(s)).toBe(text);
	});
});

describe('key presses', () => {
	it('leaves text fields alone and consumes Ctrl+F without an action', async () => {
		const actions = mod.createInputActions();
		const inField = key('Space', {}, { tagName: 'INPUT', type: 'search' });
		actions.onKeyDown(inField);
		expect(inField.preventDefault).not.toHaveBeenCalled();
		const find = key('KeyF', { ctrl: true });
		actions.onKeyDown(find);
		expect(find.preventDefault).toHaveBeenCalled();
		const unknown = key('KeyJ', { ctrl: true });
		actions.onKeyDown(unknown);
		expect(unknown.preventDefault).not.toHaveBeenCalled();
	});

	// A stand-in for a focused element inside the controls its selectors name.
	const inside = (...kinds: string[]) => ({ tagName: 'DIV', closest: (sel: string) => (kinds.some((k) => sel.includes(k)) ? {} : null) });
	it.each([
		['an equaliser band', inside('[role="slider"]'), 'ArrowUp', {}, true],
		['a range input', { tagName: 'INPUT', type: 'range', closest: inside('input[type="range"]').closest }, 'ArrowLeft', {}, true],
		['a list row', inside('[role="listbox"]', '[role="option"]'), 'ArrowDown', {}, true],
		['a list row', inside('[role="option"]'), 'Space', {}, false],
		['a select', inside('select'), 'End', {}, true],
		// A letter or digit picks the option of a select that it begins with: M muted the
		// music, and the option was not picked. Space still plays, as from a clicked button.
		['a select', { tagName: 'SELECT', closest: inside('select').closest }, 'KeyM', {}, true],
		['a select', { tagName: 'SELECT', closest: inside('select').closest }, 'Space', {}, false],
		['a select', { tagName: 'SELECT', closest: inside('select').closest }, 'KeyM', { ctrl: true }, false],
		['a select', { tagName: 'SELECT', closest: inside('select').closest }, 'ArrowRight', { ctrl: true }, false],
		['a tab row', inside('[role="tablist"]'), 'ArrowRight', { shift: true }, true],
		['an equaliser band', inside('[role="slider"]'), 'ArrowRight', { ctrl: true }, false],
		['an equaliser band', inside('[role="slider"]'), 'Space', {}, false],
		// Space is the one key that ticks a checkbox, a switch or a radio button.
		['a checkbox', { tagName: 'INPUT', type: 'checkbox' }, 'Space', {}, true],
		['a radio button', { tagName: 'input', type: 'RADIO' }, 'Space', {}, true],
		['a tri-state box', { tagName: 'BUTTON', closest: inside('[role="checkbox"]').closest }, 'Space', {}, true],
		['a switch', { tagName: 'INPUT', type: 'checkbox', closest: inside('[role="switch"]').closest }, 'Space', {}, true],
		['a checkbox', { tagName: 'INPUT', type: 'checkbox' }, 'KeyM', {}, false],
		['a button', inside(), 'Space', {}, false],
		// In a modal question or an open menu, Space presses the focused button or item.
		['a dialog button', inside('[aria-modal="true"]'), 'Space', {}, true],
		['a menu item', inside('[role="menu"]'), 'Space', {}, true],
		['a dialog button', inside('[aria-modal="true"]'), 'KeyS', { ctrl: true }, false],
		['a dialog button', inside('[aria-modal="true"]'), 'KeyM', {}, false],
		// The arrows scroll a dialog's text; with Ctrl the track still changes.
		['a dialog button', inside('[aria-modal="true"]'), 'ArrowDown', {}, true],
		['a dialog button', inside('[aria-modal="true"]'), 'ArrowRight', { shift: true }, true],
		['a dialog button', inside('[aria-modal="true"]'), 'ArrowRight', { ctrl: true }, false],
		['a button', inside(), 'ArrowUp', {}, false],
		['the page', { tagName: 'BODY' }, 'ArrowDown', {}, false]
	])('on %s, %s %o stays with the control: %s', async (_on, target, code, mods, kept) => {
		await playing(50);
		const actions = mod.createInputActions();
		const e = key(code, mods, target);
		actions.onKeyDown(e);
		await settle();
		expect(e.preventDefault).toHaveBeenCalledTimes(kept ? 0 : 1);
		if (kept) expect(bridge.calls.map((c) => c.cmd)).toEqual([]);
	});

	it.each([
		['Shift+→ ten seconds before the end stops at the end', 'ArrowRight', { shift: true }, 190, 200],
		['← at 3 s stops at 0', 'ArrowLeft', {}, 3, 0],
		['→ adds 5 s', 'ArrowRight', {}, 50, 55]
	])('%s', async (_n, code, mods, at, target) => {
		await playing(at);
		const actions = mod.createInputActions();
		actions.onKeyDown(key(code, mods));
		await settle();
		expect(bridge.callsOf('seek')).toEqual([{ position: target }]);
		expect(get(actions.keyboardSeek)).toBe(true);
		await vi.advanceTimersByTimeAsync(200);
		expect(get(actions.keyboardSeek)).toBe(false);
		expect(bridge.callsOf('record_playback_event')[0]).toMatchObject({ eventType: 'seek', valueBefore: at, valueAfter: target });
	});

	// A file that holds more than its header states (a VBR file without its frame count) plays
	// on past that length: a key pressed there moves from where it plays, never back to it.
	it.each([
		['← goes back 5 s', 'ArrowLeft', {}, 195],
		['→ stays where it plays', 'ArrowRight', {}, 200],
		['Shift+← goes back 30 s', 'ArrowLeft', { shift: true }, 170]
	])('in a file stated at 180 s that plays on to 200 s, %s', async (_n, code, mods, target) => {
		await playing(200, 180);
		const actions = mod.createInputActions();
		actions.onKeyDown(key(code, mods));
		await settle();
		expect(bridge.callsOf('seek')).toEqual([{ position: target }]);
		await vi.advanceTimersByTimeAsync(200);
		expect(bridge.callsOf('record_playback_event')[0]).toMatchObject({ eventType: 'seek', valueBefore: 200, valueAfter: target });
	});

	// Holding the key seeks on at every repeat, as the user hears; the track's statistics
	// count the seek the user made, not the repeats of the key.
	it.each([
		['held (two repeats)', [0, 33, 33], [[50, 65]]],
		['pressed three times, a second apart', [0, 1000, 1000], [[50, 55], [55, 60], [60, 65]]]
	])('→ %s is recorded as the seeks the user made', async (_n, gaps, recorded) => {
		await playing(50);
		const actions = mod.createInputActions();
		for (const [i, gap] of gaps.entries()) {
			await vi.advanceTimersByTimeAsync(gap);
			actions.onKeyDown(Object.assign(key('ArrowRight'), { repeat: gap > 0 && gap < 100 && i > 0 }));
			await settle();
		}
		await vi.advanceTimersByTimeAsync(1000);
		expect(bridge.callsOf('seek').map((c) => c.position)).toEqual([55, 60, 65]);
		const seeks = bridge.callsOf('record_playback_event').filter((c) => c.eventType === 'seek');
		expect(seeks.map((c) => [c.valueBefore, c.valueAfter])).toEqual(recorded);
		expect(seeks.every((c) => c.path === '/m/a.mp3')).toBe(true);
	});

	it('a held volume key is recorded as one change of the volume', async () => {
		await playing(50, 200, 0.5);
		const actions = mod.createInputActions();
		for (const i of [0, 1, 2]) {
			await vi.advanceTimersByTimeAsync(33);
			actions.onKeyDown(Object.assign(key('ArrowUp'), { repeat: i > 0 }));
			await settle();
		}
		await vi.advanceTimersByTimeAsync(1000);
		expect(bridge.callsOf('set_volume')).toHaveLength(3);
		const changes = bridge.callsOf('record_playback_event').filter((c) => c.eventType === 'volume_change');
		expect(changes).toHaveLength(1);
		expect(changes[0].valueBefore).toBeCloseTo(0.5);
		expect(changes[0].valueAfter).toBeCloseTo(0.65);
	});

	// A key that moves nothing (up at the top, down when muted) or a burst that ends where it
	// began made no change of the volume for the track's history to count.
	it.each([
		['↑ at 200 %', 2, ['ArrowUp']],
		['↓ at 0 %', 0, ['ArrowDown']],
		['↑ then ↓ within the burst', 0.5, ['ArrowUp', 'ArrowDown']]
	])('%s records no change of the volume', async (_n, volume, codes) => {
		await playing(50, 200, volume);
		const actions = mod.createInputActions();
		for (const code of codes) {
			await vi.advanceTimersByTimeAsync(33);
			actions.onKeyDown(key(code));
			await settle();
		}
		await vi.advanceTimersByTimeAsync(1000);
		expect(bridge.callsOf('set_volume')).toHaveLength(codes.length);
		expect(bridge.callsOf('record_playback_event').filter((c) => c.eventType === 'volume_change')).toEqual([]);
	});

	it('a held seek key the next track overtakes records nothing on the new track', async () => {
		await playing(50);
		const actions = mod.createInputActions();
		actions.onKeyDown(key('ArrowRight'));
		await settle();
		await player.playerStore.playTrack('/m/b.mp3');
		await vi.advanceTimersByTimeAsync(1000);
		const seeks = bridge.callsOf('record_playback_event').filter((c) => c.eventType === 'seek');
		expect(seeks.filter((c) => c.path === '/m/b.mp3')).toEqual([]);
	});

	// A key held on while one track ends and the next begins: what it moved before the change
	// belongs to the track that sounded then, at its place then; the rest to the new track.
	it.each([
		['↑ held on after the change', 'ArrowUp', 2, [['/m/a.mp3', 'volume_change', 40, 0.5, 0.6], ['/m/b.mp3', 'volume_change', 0.5, 0.6, 0.7]]],
		['↑ let go as the track changes', 'ArrowUp', 0, [['/m/a.mp3', 'volume_change', 40, 0.5, 0.6]]],
		['→ held on after the change', 'ArrowRight', 2, [['/m/a.mp3', 'seek', 50, 40, 50], ['/m/b.mp3', 'seek', 10.5, 0.5, 10.5]]]
	])('%s records each part against the track it was made on', async (_n, code, after, recorded) => {
		await playing(40, 200, 0.5);
		const actions = mod.createInputActions();
		const hold = async (times: number, first: boolean) => {
			for (let i = 0; i < times; i++) {
				await vi.advanceTimersByTimeAsync(33);
				actions.onKeyDown(Object.assign(key(code), { repeat: !(first && i === 0) }));
				await settle();
				// the engine follows a key's seek, as it tells its place
				if (code === 'ArrowRight') bridge.fire('player:position', bridge.callsOf('seek').at(-1)!.position as number);
			}
		};
		await hold(2, true);
		await player.playerStore.playTrack('/m/b.mp3');
		bridge.fire('player:position', 0.5);
		await settle();
		await hold(after, false);
		// the new track sounds on until its play counts, which its events wait for
		await vi.advanceTimersByTimeAsync(3000);
		bridge.fire('player:position', 12);
		await vi.advanceTimersByTimeAsync(1000);
		const round = (v: unknown) => Math.round((v as number) * 100) / 100;
		const events = bridge.callsOf('record_playback_event').filter((c) => c.eventType === 'volume_change' || c.eventType === 'seek');
		expect(events.map((c) => [c.path, c.eventType, c.trackPosition, round(c.valueBefore), round(c.valueAfter)])).toEqual(recorded);
	});

	it('steps the volume up to 2, and mute restores 0.8 the first time', async () => {
		await playing(10, 200, 1.98);
		const actions = mod.createInputActions();
		actions.onKeyDown(key('ArrowUp'));
		await settle();
		expect(bridge.callsOf('set_volume')).toEqual([{ volume: 2 }]);
		await player.playerStore.setVolume(0);
		bridge.calls.length = 0;
		actions.onKeyDown(key('KeyM'));
		await settle();
		expect(bridge.callsOf('set_volume')).toEqual([{ volume: 0.8 }]);
		expect(bridge.callsOf('record_playback_event')[0]).toMatchObject({ eventType: 'unmute', valueBefore: 0, valueAfter: 0.8 });
	});

	it('steps and mutes the volume of the network target that plays, from the volume it reports', async () => {
		bridge.on('sonos_status', () => ({ state: 'playing', volume: 0.3 }));
		bridge.on('sonos_set_volume', () => null);
		// the engine is muted while the target plays
		await playing(10, 200, 0);
		const { outputRouter } = await import('../player/outputRouter');
		outputRouter.activeSink.set({ kind: 'sonos', deviceId: 'S1', name: 'Küche' });
		await vi.advanceTimersByTimeAsync(2000);
		bridge.calls.length = 0;
		const actions = mod.createInputActions();
		for (const code of ['ArrowUp', 'ArrowUp', 'KeyM', 'KeyM']) {
			actions.onKeyDown(key(code));
			await settle();
		}
		actions.onWheel({ deltaY: -100, ctrlKey: false, preventDefault: vi.fn() } as unknown as WheelEvent, true);
		await settle();
		expect(bridge.callsOf('sonos_set_volume').map((a) => a.volume)).toEqual([0.35, 0.4, 0, 0.4, 0.45]);
		expect(get(actions.volumeOverlay).volume).toBe(0.45);
		expect(bridge.callsOf('set_volume')).toEqual([]);
		outputRouter.resetToLocal();
	});

	it('steps the volume of a target that never reports one from the volume last set on it, polls in between', async () => {
		// An AirPlay receiver's status carries no volume.
		bridge.on('airplay_status', () => ({ state: 'playing', volume: null }));
		bridge.on('airplay_set_volume', () => null);
		await playing(10, 200, 0);
		const { outputRouter } = await import('../player/outputRouter');
		const { transport } = await import('../player/transport');
		outputRouter.activeSink.set({ kind: 'airplay', deviceId: 'A1', name: 'Wohnzimmer' });
		await vi.advanceTimersByTimeAsync(2000);
		await transport.changeVolume(0.4);
		const actions = mod.createInputActions();
		for (const code of ['ArrowUp', 'ArrowUp', 'ArrowDown']) {
			await vi.advanceTimersByTimeAsync(2000);
			actions.onKeyDown(key(code));
			await settle();
		}
		expect(bridge.callsOf('airplay_set_volume').map((a) => a.volume)).toEqual([0.4, 0.45, 0.5, 0.45]);
		expect(bridge.callsOf('set_volume')).toEqual([]);
		// Another target starts from nothing this page set.
		outputRouter.activeSink.set({ kind: 'airplay', deviceId: 'A2', name: 'Bad' });
		expect(outputRouter.targetVolume()).toBeNull();
		outputRouter.resetToLocal();
	});

	it('the mute key mutes a target that tells no volume and was set none', async () => {
		// What sounds there is the receiver's own volume; the engine's 0 is only its mute.
		bridge.on('airplay_status', () => ({ state: 'playing', volume: null }));
		bridge.on('airplay_set_volume', () => null);
		await playing(10, 200, 0);
		const { outputRouter } = await import('../player/outputRouter');
		outputRouter.activeSink.set({ kind: 'airplay', deviceId: 'A1', name: 'Wohnzimmer' });
		await vi.advanceTimersByTimeAsync(2000);
		const actions = mod.createInputActions();
		actions.onKeyDown(key('KeyM'));
		await settle();
		expect(bridge.callsOf('airplay_set_volume').map((a) => a.volume)).toEqual([0]);
		// Now known to be silent: the key brings it back.
		actions.onKeyDown(key('KeyM'));
		await settle();
		expect(bridge.callsOf('airplay_set_volume').map((a) => a.volume)).toEqual([0, 0.8]);
		expect(bridge.callsOf('set_volume')).toEqual([]);
		outputRouter.resetToLocal();
	});

	it('Ctrl+B docks the library and closes it again', async () => {
		const actions = mod.createInputActions();
		actions.onKeyDown(key('KeyB', { ctrl: true }));
		await settle();
		expect(get(frame.frame).dockedTab).toBe('library');
		actions.onKeyDown(key('KeyB', { ctrl: true }));
		await settle();
		expect(get(frame.frame).dockedTab).toBeNull();
	});

	it('a key pressed in an open dialog changes no panel and no mode under it, and is still kept from the web view', async () => {
		await playing(50, 200, 0.5);
		const actions = mod.createInputActions({ desktop: true });
		// The focus on the tag dialog's save button: the panel under it holds the dialog and its edits.
		const inDialog = { tagName: 'BUTTON', closest: (sel: string) => (sel.includes('[aria-modal="true"]') ? {} : null) };
		for (const code of ['KeyB', 'KeyR', 'Comma', 'KeyL', 'KeyM']) {
			const e = key(code, { ctrl: true }, inDialog);
			actions.onKeyDown(e);
			await settle();
			expect(e.preventDefault).toHaveBeenCalled();
			expect([get(frame.frame).dockedTab, get(frame.frame).miniMode]).toEqual([null, false]);
		}
		// The music's own keys still work there.
		actions.onKeyDown(key('KeyM', {}, inDialog));
		await settle();
		expect(bridge.callsOf('record_playback_event').map((c) => c.eventType)).toEqual(['mute']);
	});

	// A click on the text of the privacy statement leaves the focus on the page: ↓ read on
	// there turned the music down, and Ctrl+B closed the panel with the dialog's edits.
	it('a key pressed while a dialog is open and the focus fell onto the page belongs to the dialog', async () => {
		await playing(50, 200, 0.5);
		vi.stubGlobal('HTMLElement', class {});
		vi.stubGlobal('document', { activeElement: null, addEventListener() {}, removeEventListener() {} });
		try {
			const { dialogFocus } = await import('../shared/dialogFocus');
			const card = {
				contains: (n: unknown) => n === card,
				closest: (sel: string) => (sel.includes('[aria-modal="true"]') ? card : null),
				querySelector: () => null,
				querySelectorAll: () => [],
				hasAttribute: () => true,
				setAttribute() {},
				focus() {}
			};
			const dialog = dialogFocus(card as unknown as HTMLElement);
			await settle();
			const actions = mod.createInputActions({ desktop: true });
			const presses = [key('ArrowDown'), key('ArrowRight'), key('Space'), key('KeyB', { ctrl: true })];
			for (const e of presses) {
				actions.onKeyDown(e);
				await settle();
			}
			expect(presses.map((e) => e.preventDefault.mock.calls.length)).toEqual([0, 0, 0, 1]);
			expect(bridge.calls.map((c) => c.cmd)).toEqual([]);
			expect(get(frame.frame).dockedTab).toBeNull();
			dialog.destroy();
			actions.onKeyDown(key('ArrowDown'));
			await settle();
			expect(bridge.callsOf('set_volume').map((c) => c.volume)).toEqual([0.45]);
		} finally {
			vi.unstubAllGlobals();
		}
	});

	it('a held key flips a switch once but goes on stepping the volume and seeking', async () => {
		await playing(50, 200, 0.5);
		const actions = mod.createInputActions();
		const held = async (code: string, mods: { ctrl?: boolean } = {}) => {
			const presses = [0, 1, 2].map((i) => Object.assign(key(code, mods), { repeat: i > 0 }));
			for (const e of presses) {
				actions.onKeyDown(e);
				await settle();
			}
			// The repeats are still kept from the web view.
			expect(presses.every((e) => e.preventDefault.mock.calls.length === 1)).toBe(true);
		};
		await held('KeyB', { ctrl: true });
		expect(get(frame.frame).dockedTab).toBe('library');
		await held('KeyM');
		expect(bridge.callsOf('record_playback_event').map((c) => c.eventType)).toEqual(['mute']);
		bridge.calls.length = 0;
		await held('ArrowUp');
		expect(bridge.callsOf('set_volume').map((c) => c.volume)).toEqual([0.05, 0.1, 0.15]);
		await held('ArrowRight');
		expect(bridge.callsOf('seek').map((c) => c.position)).toEqual([55, 60, 65]);
	});
});

describe('global shortcuts and the wheel', () => {
	it('Alt+Up stops at full volume; registering again starts from scratch', async () => {
		await playing(10, 200, 0.98);
		const actions = mod.createInputActions();
		await actions.registerGlobalShortcuts({ volume_up: 'Alt+PageUp' });
		expect([...pressHandlers.keys()]).toEqual(['MediaPlayPause', 'MediaStop', 'MediaTrackNext', 'MediaTrackPrevious', 'Alt+PageUp', 'Alt+Down']);
		pressHandlers.get('Alt+PageUp')!({ shortcut: 'Alt+PageUp', state: 'Pressed' });
		await settle();
		expect(bridge.callsOf('set_volume')).toEqual([{ volume: 1 }]);
		await actions.registerGlobalShortcuts();
		expect(pressHandlers.has('Alt+PageUp')).toBe(false);
		expect(console.log).toHaveBeenCalledWith('Global shortcuts registered successfully');
	});

	it('Alt+Up above full volume (set with the keys or the wheel) keeps it; Alt+Down brings it to full', async () => {
		await playing(10, 200, 1.5);
		const actions = mod.createInputActions();
		await actions.registerGlobalShortcuts();
		pressHandlers.get('Alt+Up')!({ shortcut: 'Alt+Up', state: 'Pressed' });
		await settle();
		expect(player.playerStore.getState().volume).toBe(1.5);
		pressHandlers.get('Alt+Down')!({ shortcut: 'Alt+Down', state: 'Pressed' });
		await settle();
		expect(player.playerStore.getState().volume).toBe(1);
	});

	it('leaves a turn to the seek bar, balance or preamp slider under the pointer, which took it', async () => {
		await playing(10, 200, 0.5);
		const actions = mod.createInputActions();
		for (const ctrlKey of [false, true]) {
			const taken = { deltaY: -100, ctrlKey, defaultPrevented: true, preventDefault: vi.fn() } as unknown as WheelEvent;
			actions.onWheel(taken, true);
		}
		await settle();
		expect(bridge.callsOf('set_volume')).toEqual([]);
		expect(get(actions.volumeOverlay).visible).toBe(false);
	});

	it.each([
		['the card of a dialog the player opened', '[aria-modal="true"]', false, 0],
		['the backdrop around it', '[data-dialog-backdrop]', false, 0],
		['the backdrop, with Ctrl held', '[data-dialog-backdrop]', true, 1]
	])('a turn over %s scrolls it, the volume stays', async (_over, kind, ctrlKey, steps) => {
		await playing(10, 200, 0.5);
		const actions = mod.createInputActions();
		const target = { closest: (sel: string) => (sel.includes(kind) ? {} : null) };
		const e = { deltaY: -100, ctrlKey, target, preventDefault: vi.fn() } as unknown as WheelEvent;
		actions.onWheel(e, true);
		await settle();
		expect(e.preventDefault).toHaveBeenCalledTimes(steps);
		expect(bridge.callsOf('set_volume')).toHaveLength(steps);
	});

	// The touch player's "next" list scrolls inside the player area: read with a trackpad, it
	// turned the volume and never moved. The rest of the area still turns the volume.
	it.each([
		['a row of the next list that scrolls', 'row', true],
		['a row of the next list when all of it is shown', 'short-row', false],
		['a row of a list whose overflow is cut off', 'clipped-row', false],
		['the cover beside the list', 'cover', false],
		['the player area itself, taller than the window', 'area', false]
	])('a turn over %s (%s) scrolls it: %s', (_over, at, scrolls) => {
		const box = (overflowY: string, scrollHeight: number, clientHeight: number, parentElement: object | null) => ({ overflowY, scrollHeight, clientHeight, parentElement });
		const area = box('auto', 900, 600, null);
		const list = box('auto', 800, 300, area);
		const short = box('auto', 200, 300, area);
		const clipped = box('hidden', 800, 300, area);
		const boxes: Record<string, object> = {
			row: box('visible', 30, 30, list),
			'short-row': box('visible', 30, 30, short),
			'clipped-row': box('visible', 30, 30, clipped),
			cover: box('visible', 200, 200, area),
			area
		};
		vi.stubGlobal('getComputedStyle', (el: { overflowY: string }) => ({ overflowY: el.overflowY }));
		try {
			expect(mod.scrollsWithin(boxes[at], area)).toBe(scrolls);
		} finally {
			vi.unstubAllGlobals();
		}
	});

	it('steps the volume over the player and shows the overlay for 1.5 s after the last turn', async () => {
		await playing(10, 200, 0.5);
		const actions = mod.createInputActions();
		const wheel = (deltaY: number, ctrlKey = false) => ({ deltaY, ctrlKey, preventDefault: vi.fn() }) as unknown as WheelEvent;
		const elsewhere = wheel(-100);
		actions.onWheel(elsewhere, false);
		expect(elsewhere.preventDefault).not.toHaveBeenCalled();
		actions.onWheel(wheel(-100), true);
		await settle();
		expect(get(actions.volumeOverlay)).toEqual({ visible: true, volume: 0.55 });
		vi.advanceTimersByTime(1000);
		actions.onWheel(wheel(100, true), false);
		vi.advanceTimersByTime(1000);
		expect(get(actions.volumeOverlay).visible).toBe(true);
		vi.advanceTimersByTime(600);
		expect(get(actions.volumeOverlay).visible).toBe(false);
	});
});

describe('file drops', () => {
	it('replaces the playlist with a 120-file folder in batches of 50, 50, 20 and plays the first file that opens', async () => {
		const files = Array.from({ length: 120 }, (_, i) => `/drop/${String(i).padStart(3, '0')}.flac`);
		bridge.on('scan_folder', () => files.map((path) => ({ path })));
		const batches: number[] = [];
		let inBatch = 0;
		bridge.on('get_metadata', async (a) => {
			inBatch++;
			await Promise.resolve();
			if (inBatch > 0) batches.push(inBatch);
			inBatch = 0;
			if (a.path === files[1]) throw 'unreadable';
			return track(String(a.path));
		});
		bridge.on('play_track', (a) => {
			if (a.path === files[0]) throw 'cannot open';
			return track(String(a.path));
		});
		playlist.playlistStore.addTrack(track('/old.mp3'));
		const drop = drops.createFileDrop();
		await drop.drop(['/drop'], 'replace');
		// (the playlist's own metadata backfill may read the unreadable file again later)
		expect(batches.slice(0, 3)).toEqual([50, 50, 20]);
		const s = playlist.playlistStore.getState();
		expect(s.tracks.map((t) => t.path)).toEqual(files);
		expect(drops.placeholderTrack('/x/My Song.flac')).toMatchObject({ title: 'My Song', artist: null, duration: null });
		expect(s.currentIndex).toBe(1);
		expect(bridge.callsOf('play_track').map((a) => a.path)).toEqual([files[0], files[1]]);
	});

	it('finds nothing in a text file, and ignores a second drop during a long scan', async () => {
		let release!: () => void;
		bridge.on('scan_folder', (a) =>
			a.path === '/notes.txt' ? [] : new Promise((r) => (release = () => r([{ path: '/slow/a.mp3' }])))
		);
		bridge.on('get_metadata', (a) => track(String(a.path)));
		const drop = drops.createFileDrop();
		await drop.drop(['/notes.txt'], 'add');
		expect(playlist.playlistStore.getState().tracks).toEqual([]);
		const first = drop.drop(['/slow'], 'add');
		await settle();
		await drop.drop(['/other.mp3'], 'add');
		release();
		await first;
		expect(playlist.playlistStore.getState().tracks.map((t) => t.path)).toEqual(['/slow/a.mp3']);
		expect(playlist.playlistStore.getState().currentIndex).toBe(0);
		expect(bridge.callsOf('play_track')).toEqual([]);
	});

	it('takes the overlay down when the files leave the window before the scale of the last move is known', async () => {
		const drop = drops.createFileDrop();
		const scales: ((s: number) => void)[] = [];
		const areas = () => ({ player: { left: 0, top: 0, right: 300, bottom: 270 }, playlist: { left: 0, top: 276, right: 300, bottom: 576 } });
		const follow = drops.followShellDrags(drop, () => new Promise((r) => scales.push(r)), areas);
		const over = follow({ type: 'over', position: { x: 10, y: 10 } });
		const left = follow({ type: 'leave' });
		scales.forEach((r) => r(1));
		await Promise.all([over, left]);
		expect(get(drop.zone)).toBeNull();
		const again = follow({ type: 'over', position: { x: 10, y: 300 } });
		scales.at(-1)!(1);
		await again;
		expect(get(drop.zone)).toBe('add');
	});

	it('adds the files dropped on the playlist in a window of its own, and replaces with those dropped on the player', async () => {
		bridge.on('get_metadata', (a) => track(String(a.path)));
		bridge.on('play_track', (a) => track(String(a.path)));
		playlist.playlistStore.addTrack(track('/old.mp3'));
		const body = { left: 0, top: 40, right: 800, bottom: 600 };
		const drop = drops.createFileDrop();
		const inPanel = drops.followShellDrags(drop, async () => 1, () =>
			drops.windowDropAreas('playlist', { player: null, playlist: null, playlistVisible: true, panelBody: body })
		);
		await inPanel({ type: 'drop', paths: ['/new/a.mp3'], position: { x: 100, y: 20 } });
		await vi.waitFor(() => expect(playlist.playlistStore.getState().tracks.map((t) => t.path)).toEqual(['/old.mp3', '/new/a.mp3']));
		expect(bridge.callsOf('play_track')).toEqual([]);

		const main = drops.windowDropAreas(null, {
			player: { left: 0, top: 0, right: 300, bottom: 270 },
			playlist: { left: 0, top: 276, right: 300, bottom: 576 },
			playlistVisible: false,
			panelBody: null
		});
		expect(main.playlist).toBeNull();
		expect(drops.zoneAtPhysical(100, 400, 1, main.player, main.playlist)).toBe('replace');
	});


	it('says a dropped folder that cannot be scanned failed, and still adds what else was dropped', async () => {
		const { toasts } = await import('../shared/toast');
		const errors = () => get(toasts).filter((t) => t.kind === 'error').map((t) => t.message);
		bridge.on('scan_folder', (a) => {
			if (a.path === '/share') throw 'Failed to scan folder: Permission denied';
			return [{ path: '/ok/a.mp3' }];
		});
		bridge.on('get_metadata', (a) => track(String(a.path)));
		const drop = drops.createFileDrop();
		await drop.drop(['/share', '/ok', '/b.mp3'], 'add');
		expect(playlist.playlistStore.getState().tracks.map((t) => t.path)).toEqual(['/ok/a.mp3', '/b.mp3']);
		expect(errors()).toEqual(['Ordner-Scan fehlgeschlagen: Failed to scan folder: Permission denied']);
	});

	it('names each dropped file that cannot play, and says so when none of them does', async () => {
		const { toasts, dismissToast } = await import('../shared/toast');
		const errors = () => get(toasts).filter((t) => t.kind === 'error').map((t) => t.message);
		bridge.on('get_metadata', () => {
			throw 'Failed to open file: gone';
		});
		bridge.on('play_track', (a) => {
			if (a.path === '/d/gone.mp3') throw 'Datei nicht gefunden: /d/gone.mp3';
			if (a.path === '/d/broken.mp3') throw 'Failed to decode: no audio stream';
			return track(String(a.path));
		});
		const drop = drops.createFileDrop();
		await drop.drop(['/d/gone.mp3', '/d/broken.mp3', '/d/fine.mp3'], 'replace');
		expect(errors()).toEqual([
			'Datei nicht gefunden: /d/gone.mp3',
			'Track konnte nicht abgespielt werden: broken.mp3 — Die Datei ist beschädigt oder kein abspielbares Audioformat'
		]);
		expect(player.playerStore.getState().currentTrack?.path).toBe('/d/fine.mp3');
		expect(playlist.playlistStore.getState().currentIndex).toBe(2);

		// One file alone that is gone: the user hears nothing and is told why.
		for (const t of get(toasts)) dismissToast(t.id);
		await drop.drop(['/d/gone.mp3'], 'replace');
		expect(errors()).toEqual(['Datei nicht gefunden: /d/gone.mp3']);
		expect(bridge.callsOf('play_track').map((a) => a.path)).toEqual(['/d/gone.mp3', '/d/broken.mp3', '/d/fine.mp3', '/d/gone.mp3']);
	});
	it.each([
		['the display scale finds the playlist', 400, 1000, 2, 'add'],
		['divisor 1 finds the playlist', 200, 300, 0.5, 'add'],
		['divisor 2 finds the player', 560, 400, 0.5, 'replace'],
		['nowhere: the playlist', 5000, 5000, 1, 'add']
	] as const)('%s', (_n, x, y, scale, zone) => {
		const player = { left: 0, top: 0, right: 300, bottom: 270 };
		const list = { left: 0, top: 276, right: 300, bottom: 576 };
		expect(drops.zoneAtPhysical(x, y, scale, player, list)).toBe(zone);
	});
});
