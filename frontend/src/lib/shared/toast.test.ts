import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { lang } from './i18n';
import { shown } from './ipc';
import { dismissToast, holdToast, releaseToast, runToastAction, standingNotice, toast, toasts, type StandingNotice } from './toast';

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
	for (const t of get(toasts)) dismissToast(t.id);
	vi.useRealTimers();
	lang.set('de');
});

describe('toasts', () => {
	it('counts ids up, lets info and success go after 4 s and errors after 10 s', () => {
		const a = toast.info('a');
		const b = toast.success('b');
		const c = toast.error('c');
		const d = toast.info('d', { timeout: 0 });
		const e = toast.error('e', { timeout: 100 });
		expect([b - a, c - b, d - c, e - d]).toEqual([1, 1, 1, 1]);
		// Four at most: the fifth pushed out the oldest.
		expect(get(toasts).map((t) => t.kind)).toEqual(['success', 'error', 'info', 'error']);
		vi.advanceTimersByTime(100);
		expect(get(toasts).map((t) => t.message)).toEqual(['b', 'c', 'd']);
		vi.advanceTimersByTime(3899);
		expect(get(toasts)).toHaveLength(3);
		vi.advanceTimersByTime(1);
		expect(get(toasts).map((t) => t.message)).toEqual(['c', 'd']);
		vi.advanceTimersByTime(6000);
		expect(get(toasts).map((t) => t.message)).toEqual(['d']);
		vi.advanceTimersByTime(600000);
		expect(get(toasts).map((t) => t.message)).toEqual(['d']);
	});

	it('a notice shown again replaces its copy, so repeats push no other notice out', () => {
		const undo = toast.success('Tags gespeichert.', { action: { label: 'Rückgängig', fn: () => {} } });
		toast.error('Kopieren fehlgeschlagen.');
		vi.advanceTimersByTime(3000);
		for (let i = 0; i < 5; i++) toast.error('Kopieren fehlgeschlagen.');
		toast.info('Kopieren fehlgeschlagen.');
		expect(get(toasts).map((t) => [t.kind, t.message])).toEqual([
			['success', 'Tags gespeichert.'],
			['error', 'Kopieren fehlgeschlagen.'],
			['info', 'Kopieren fehlgeschlagen.']
		]);
		expect(get(toasts)[0].id).toBe(undo);
		// the repeat is timed from its own showing, not from the first copy's
		vi.advanceTimersByTime(9999);
		expect(get(toasts).map((t) => t.kind)).toEqual(['error']);
		vi.advanceTimersByTime(1);
		expect(get(toasts)).toEqual([]);
		// one the user is at stays as it is
		const looked = toast.error('Kopieren fehlgeschlagen.');
		holdToast(looked);
		expect(toast.error('Kopieren fehlgeschlagen.')).toBe(looked);
		expect(get(toasts).map((t) => t.id)).toEqual([looked]);
		releaseToast(looked);
		dismissToast(looked);
		// one with an action is a notice of its own each time (each undoes its own change)
		toast.success('Tags gespeichert.', { action: { label: 'Rückgängig', fn: () => {} } });
		toast.success('Tags gespeichert.', { action: { label: 'Rückgängig', fn: () => {} } });
		expect(get(toasts)).toHaveLength(2);
	});

	// The time a held notice has left is its own: the system clock set meanwhile (a time
	// service after a wake, the user) kept an "undo" standing for an hour more, or took it
	// away the moment the pointer left it.
	it.each([
		['back an hour', -3_600_000],
		['forward an hour', 3_600_000]
	])('a held toast keeps the time it had left when the system clock is set %s', (_, step) => {
		const undo = toast.success('Tags gespeichert.', { action: { label: 'Rückgängig', fn: () => {} } });
		vi.advanceTimersByTime(1000);
		vi.setSystemTime(Date.now() + step);
		holdToast(undo);
		vi.advanceTimersByTime(60000);
		releaseToast(undo);
		vi.advanceTimersByTime(2999);
		expect(get(toasts).map((t) => t.id)).toEqual([undo]);
		vi.advanceTimersByTime(1);
		expect(get(toasts)).toEqual([]);
	});

	it('a notice the user is at is not pushed out by newer ones; the oldest of the others go', () => {
		const undo = toast.success('Tags gespeichert.', { action: { label: 'Rückgängig', fn: () => {} } });
		holdToast(undo);
		for (const m of ['a', 'b', 'c', 'd', 'e']) toast.info(m);
		expect(get(toasts).map((t) => t.message)).toEqual(['Tags gespeichert.', 'c', 'd', 'e']);
		releaseToast(undo);
		toast.info('f');
		expect(get(toasts).map((t) => t.message)).toEqual(['c', 'd', 'e', 'f']);
	});

	// A notice that stays until closed tells of something that lasts (edits that are not saved,
	// a database set aside at the start): pushed out by passing ones, it was gone for good,
	// as a standing notice is not told again while its failure lasts.
	it('a notice that stays until closed is not pushed out by newer ones', () => {
		const unsaved = standingNotice();
		unsaved.tell('Playlist konnte nicht gespeichert werden: Datenträger voll', { timeout: 0 });
		toast.error('stats.db liegt jetzt unter /d/stats.db.unusable-1.', { timeout: 0 });
		for (const m of ['a', 'b', 'c', 'd', 'e']) toast.info(m);
		expect(get(toasts).map((t) => t.message)).toEqual([
			'Playlist konnte nicht gespeichert werden: Datenträger voll',
			'stats.db liegt jetzt unter /d/stats.db.unusable-1.',
			'd',
			'e'
		]);
		// told again while it stands, it stays the one notice
		unsaved.tell('Playlist konnte nicht gespeichert werden: Datenträger voll', { timeout: 0 });
		expect(get(toasts)).toHaveLength(4);
		vi.advanceTimersByTime(60_000);
		expect(get(toasts).map((t) => t.message)).toEqual([
			'Playlist konnte nicht gespeichert werden: Datenträger voll',
			'stats.db liegt jetzt unter /d/stats.db.unusable-1.'
		]);
		// a newest one that stays is shown, whatever stands
		for (const m of ['f', 'g', 'h']) toast.error(m, { timeout: 0 });
		expect(get(toasts).map((t) => t.message).slice(-3)).toEqual(['f', 'g', 'h']);
		toast.info('i');
		expect(get(toasts).map((t) => t.message).at(-1)).toBe('i');
	});

	it('keeps a toast while it is held and lets it go with the time it had left', () => {
		const undo = toast.success('Tags gespeichert.', { action: { label: 'Rückgängig', fn: () => {} } });
		const other = toast.info('b');
		vi.advanceTimersByTime(3000);
		holdToast(undo);
		holdToast(undo);
		vi.advanceTimersByTime(60000);
		expect(get(toasts).map((t) => t.id)).toEqual([undo]);
		releaseToast(undo);
		releaseToast(other);
		vi.advanceTimersByTime(999);
		expect(get(toasts).map((t) => t.id)).toEqual([undo]);
		vi.advanceTimersByTime(1);
		expect(get(toasts)).toEqual([]);
		// One that stays until closed is not timed by a hold and release either.
		const sticky = toast.error('c', { timeout: 0 });
		holdToast(sticky);
		releaseToast(sticky);
		vi.advanceTimersByTime(600000);
		expect(get(toasts).map((t) => t.id)).toEqual([sticky]);
		// Closed while held: a release later times nothing.
		const closed = toast.info('d');
		holdToast(closed);
		dismissToast(closed);
		releaseToast(closed);
		expect(vi.getTimerCount()).toBe(0);
	});

	it('shows back-end texts and action labels in the chosen language', () => {
		lang.set('en');
		toast.error('Pfad nicht gefunden: /x.mp3', { action: { label: 'Schließen', fn: () => {} } });
		const [t] = get(toasts);
		expect(t.message).toBe('Path not found: /x.mp3');
		expect(t.action?.label).toBe('Close');
	});

	it('removes the toast after its action, also when the action throws or rejects', async () => {
		const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
		const ran: string[] = [];
		const id1 = toast.error('x', { action: { label: 'a', fn: () => { ran.push('sync'); throw new Error('boom'); } } });
		const id2 = toast.info('y', { action: { label: 'b', fn: async () => { ran.push('async'); throw 'nope'; } } });
		for (const t of get(toasts)) await runToastAction(t);
		expect(ran).toEqual(['sync', 'async']);
		expect(get(toasts).some((t) => t.id === id1 || t.id === id2)).toBe(false);
		expect(errors).toHaveBeenCalledTimes(2);
		errors.mockRestore();
	});

	it('runs an action once when its button is pressed again while it runs', async () => {
		let calls = 0;
		let finish = () => {};
		const done = new Promise<void>((r) => (finish = r));
		const undo = () => {
			calls++;
			return done;
		};
		toast.success('Tags gespeichert.', { action: { label: 'Rückgängig', fn: undo } });
		const [t] = get(toasts);
		const first = runToastAction(t);
		const second = runToastAction(t);
		expect(get(toasts)).toHaveLength(1);
		finish();
		await Promise.all([first, second]);
		expect(calls).toBe(1);
		expect(get(toasts)).toEqual([]);
	});

	it('is where the bridge shows a failed call', async () => {
		await shown(Promise.reject('kaputt'), (e) => `Speichern fehlgeschlagen: ${e}`);
		expect(get(toasts).map((t) => [t.kind, t.message])).toEqual([['error', 'Speichern fehlgeschlagen: kaputt']]);
	});
});

// A failure that lasts (a full disk) is told once while attempts keep failing, and once an
// attempt works the notice goes and the next failure is told anew. A closed or timed-out
// notice is told again only where it was asked for.
describe('standing notice', () => {
	const messages = () => get(toasts).map((t) => t.message);
	const close = () => {
		for (const t of get(toasts)) dismissToast(t.id);
	};
	type Step = (n: StandingNotice) => unknown;
	const fail = (why: string, sticky = false): Step => (n) => n.tell(why, sticky ? { timeout: 0 } : {});

	it.each<[string, boolean, Step[], string[]]>([
		['failing again while it stands', false, [fail('voll'), fail('voll'), fail('E/A')], ['voll']],
		['failing again while it stands, told again once gone', true, [fail('voll'), fail('E/A')], ['voll']],
		['an attempt that works takes it down', false, [fail('voll', true), (n) => n.clear()], []],
		['a failure after one that worked', false, [fail('voll', true), (n) => n.clear(), fail('E/A', true)], ['E/A']],
		['a failure after one that worked, told again once gone', true, [fail('voll'), (n) => n.clear(), fail('E/A')], ['E/A']],
		['closed by the user, then failing again', false, [fail('voll', true), close, fail('E/A', true)], []],
		['closed by the user, then failing again, told again once gone', true, [fail('voll'), close, fail('E/A')], ['E/A']],
		['gone by itself, then failing again', false, [fail('voll'), () => vi.advanceTimersByTime(10000), fail('E/A')], []],
		['gone by itself, then failing again, told again once gone', true, [fail('voll'), () => vi.advanceTimersByTime(10000), fail('E/A')], ['E/A']],
		['closed, then an attempt that works and a new failure', false, [fail('voll', true), close, (n) => n.clear(), fail('E/A', true)], ['E/A']]
	])('%s', (_, toldAgainOnceGone, steps, want) => {
		const notice = standingNotice({ toldAgainOnceGone });
		for (const step of steps) step(notice);
		expect(messages()).toEqual(want);
	});

	it("takes down its own notice only, and once", () => {
		const notice = standingNotice();
		notice.tell('voll', { timeout: 0 });
		const other = toast.info('Gespeichert.', { timeout: 0 });
		notice.clear();
		notice.clear();
		expect(get(toasts).map((t) => t.id)).toEqual([other]);
	});

	// Its button tries again: a try that fails once more stands as a new notice after the old
	// one went; one that works leaves none.
	it.each([
		['fails again', true, ['Erneut voll']],
		['works', false, []]
	])('a try from its button that %s', async (_, failsAgain, want) => {
		const notice = standingNotice();
		let tries = 0;
		const retry = async () => {
			tries++;
			await Promise.resolve();
			if (failsAgain) notice.tell('Erneut voll', { timeout: 0, action: { label: 'Erneut versuchen', fn: retry } });
			else notice.clear();
		};
		notice.tell('voll', { timeout: 0, action: { label: 'Erneut versuchen', fn: retry } });
		await runToastAction(get(toasts)[0]);
		expect(tries).toBe(1);
		expect(messages()).toEqual(want);
		expect(get(toasts).every((t) => t.kind === 'error')).toBe(true);
	});
});
