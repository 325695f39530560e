// The paired devices this device can call, as the devices overview tells them, and the news
// that their list changed.
import { emit, invoke, listen, type UnlistenFn } from '$lib/shared/ipc';

export interface PeerChoice {
	device_id: string;
	name: string;
}

/** The paired devices that the overview lists as reachable; null when it cannot be read. */
export async function readReachableDevices(): Promise<PeerChoice[] | null> {
	try {
		const o = await invoke<{ peers?: { device_id: string; name: string; reachable_role?: unknown }[] }>('devices_overview');
		return (o?.peers ?? []).filter((p) => !!p.reachable_role).map((p) => ({ device_id: p.device_id, name: p.name }));
	} catch {
		return null;
	}
}

/** The paired devices that the overview lists as reachable; a failure lists none. */
export async function reachableDevices(): Promise<PeerChoice[]> {
	return (await readReachableDevices()) ?? [];
}

// A pairing or a removal made in a window: the back end tells the windows only of a device
// that paired with this one from its side.
const CHANGED_HERE = 'panel:paired-devices-changed';

/** Tells every window, this one included, that a device was paired or removed here. */
export const announcePairedDevicesChanged = (): Promise<void> => emit(CHANGED_HERE, {});

/**
 * Calls `run` whenever the list of paired devices may have changed: a pairing or removal in
 * any window, or a device that paired with this one. A sync changes no device and is passed
 * over. Returns the stop.
 */
export function followPairedDevices(run: () => void): () => void {
	let stopped = false;
	const stops: UnlistenFn[] = [];
	const keep = (registering: Promise<UnlistenFn>) =>
		registering.then(
			(stop) => (stopped ? stop() : void stops.push(stop)),
			(e) => console.error('Failed to follow the paired devices:', e)
		);
	void keep(listen(CHANGED_HERE, () => run()));
	void keep(
		listen<string>('peers:changed', (e) => {
			if (e.payload === 'paired') run();
		})
	);
	return () => {
		stopped = true;
		for (const stop of stops.splice(0)) stop();
	};
}
