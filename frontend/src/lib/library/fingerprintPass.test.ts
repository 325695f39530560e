// The fingerprint pass in the library settings: counts from the status and the events,
// and a pass that ended never shown as running again by a status read before its end.
import { describe, expect, it, vi } from 'vitest';
import { get, writable } from 'svelte/store';
import { useFakeBridge, settle } from '$lib/shared/testing/fakeBridge';

const bridge = useFakeBridge();
const status = (done: number, total: number, running: boolean, skipped = 0) => ({ done, total, running, skipped });

describe('fingerprint pass', () => {
	it('takes a status only with a numeric done', async () => {
		const { fingerprintStatusOf } = await import('./fingerprintPass');
		expect(fingerprintStatusOf({ done: 3, total: '9', running: 1 })).toEqual(status(3, 9, true));
		expect(fingerprintStatusOf({ done: '3', total: 9 })).toBeNull();
		expect(fingerprintStatusOf(null)).toBeNull();
	});

	it('a pass that ends while the panel opens is shown ended', async () => {
		// The pass's last event leaves right after the status was read.
		bridge.on('fingerprint_status', () => {
			queueMicrotask(() => bridge.fire('fingerprint:progress', status(100, 100, false, 2)));
			return status(90, 100, true);
		});
		const { createFingerprintPass } = await import('./fingerprintPass');
		const fp = createFingerprintPass();
		await fp.start();
		await settle();
		expect(get(fp.status)).toEqual(status(100, 100, false, 2));
		fp.destroy();
	});

	it('after „Starten" the status read before the pass ended does not bring „Abbrechen" back', async () => {
		let answer: (v: unknown) => void = () => {};
		bridge.on('fingerprint_start', () => true);
		const { createFingerprintPass } = await import('./fingerprintPass');
		const fp = createFingerprintPass();
		bridge.on('fingerprint_status', () => status(0, 0, false));
		await fp.start();
		bridge.on('fingerprint_status', () => new Promise((r) => (answer = r)));
		const starting = fp.startPass();
		await settle();
		bridge.fire('fingerprint:progress', status(40, 40, true));
		bridge.fire('fingerprint:progress', status(40, 40, false));
		answer(status(40, 40, true));
		await starting;
		expect(get(fp.status)).toEqual(status(40, 40, false));

		// With no event meanwhile the status is taken, and after the panel is gone nothing is.
		bridge.on('fingerprint_status', () => status(40, 52, true));
		await fp.startPass();
		expect(get(fp.status)).toEqual(status(40, 52, true));
		fp.destroy();
		bridge.fire('fingerprint:progress', status(52, 52, false));
		expect(get(fp.status)).toEqual(status(40, 52, true));
	});

	it('a start refused for want of the fingerprinter says why, in the language shown', async () => {
		bridge.on('fingerprint_start', () => {
			throw 'Fingerabdrücke nicht berechnet: Chromaprint not available (libchromaprint.so.1: cannot open shared object file: No such file or directory)';
		});
		bridge.on('fingerprint_status', () => status(0, 12, false));
		const toast = await import('../shared/toast');
		const error = vi.spyOn(toast.toast, 'error');
		const { lang } = await import('../shared/i18n');
		lang.set('en');
		const { createFingerprintPass } = await import('./fingerprintPass');
		const fp = createFingerprintPass();
		await fp.start();
		await fp.startPass();
		expect(error).toHaveBeenCalledWith(
			'Fingerprints not computed: Chromaprint not available (libchromaprint.so.1: cannot open shared object file: No such file or directory)'
		);
		expect(get(fp.status)).toEqual(status(0, 12, false));
		fp.destroy();
	});

	it('a pass that went with the program (a restart) is shown ended once the bridge is back', async () => {
		bridge.on('fingerprint_status', () => status(30, 100, true));
		const connection = writable({ connected: true, reconnects: 0 });
		const { createFingerprintPass } = await import('./fingerprintPass');
		const fp = createFingerprintPass({ connection });
		await fp.start();
		expect(get(fp.status)).toEqual(status(30, 100, true));
		// The new program runs no pass, and its end was never told.
		bridge.on('fingerprint_status', () => status(30, 100, false));
		connection.set({ connected: false, reconnects: 0 });
		connection.set({ connected: true, reconnects: 1 });
		await settle();
		expect(get(fp.status)).toEqual(status(30, 100, false));
		fp.destroy();
	});
});
