// The background fingerprint pass as the library settings show it: its counts from the
// status command and from "fingerprint:progress", with start and cancel. The pass's last
// event says that it stopped; a status read before that event may reach the page after
// it, and taken then it would show the pass running, with „Abbrechen", for good.
import { writable, type Readable } from 'svelte/store';
import { bridgeConnection, errorText, invoke, listen, onBridgeReturn, type BridgeConnection, type UnlistenFn } from '../shared/ipc';
import { translateBackend } from '../shared/i18n';
import { toast } from '../shared/toast';

export interface FingerprintStatus {
	done: number;
	total: number;
	running: boolean;
	skipped: number;
}

/** A status is taken only when it carries a numeric `done`. */
export function fingerprintStatusOf(s: unknown): FingerprintStatus | null {
	const f = s as Partial<FingerprintStatus> | null;
	if (!f || typeof f !== 'object' || typeof f.done !== 'number') return null;
	return { done: f.done, total: Number(f.total) || 0, running: !!f.running, skipped: Number(f.skipped) || 0 };
}

export function createFingerprintPass({ connection = bridgeConnection }: { connection?: Readable<BridgeConnection> } = {}) {
	const status = writable<FingerprintStatus>({ done: 0, total: 0, running: false, skipped: 0 });
	const take = (s: unknown) => {
		const f = fingerprintStatusOf(s);
		if (f) status.set(f);
	};
	let events = 0;
	let unlisten: UnlistenFn | null = null;
	let destroyed = false;

	/** The status now, unless an event came while it was read: the event is as new. */
	async function read(): Promise<void> {
		const seen = events;
		const s = await invoke('fingerprint_status').catch(() => null);
		if (!destroyed && events === seen) take(s);
	}

	// A pass that went with the program (a restart behind the page) never tells its end, nor
	// does one that ended while the bridge was away: the status is read again when it is back.
	const stopFollowing = onBridgeReturn(() => {
		if (!destroyed && unlisten) void read();
	}, connection);

	/** Listens first, then reads, so that no event falls between the two. */
	async function start(): Promise<void> {
		const stop = await listen('fingerprint:progress', (e) => {
			events++;
			if (!destroyed) take(e.payload);
		}).catch(() => null);
		if (destroyed) stop?.();
		else unlisten = stop;
		await read();
	}

	async function startPass(): Promise<void> {
		try {
			await invoke('fingerprint_start');
			await read();
		} catch (e) {
			// Refused where no file can be fingerprinted (the libraries missing): the user is told why.
			toast.error(translateBackend(errorText(e)));
		}
	}

	const cancel = () => invoke('fingerprint_cancel').then(() => {}, (e) => console.error('Failed to cancel fingerprints:', e));

	function destroy(): void {
		destroyed = true;
		stopFollowing();
		unlisten?.();
		unlisten = null;
	}

	return { status: { subscribe: status.subscribe } as Readable<FingerprintStatus>, start, startPass, cancel, destroy };
}
