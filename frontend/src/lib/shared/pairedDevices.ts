// The paired devices this device can call, as the devices overview tells them.
import { invoke } from '$lib/shared/ipc';

export interface PeerChoice {
	device_id: string;
	name: string;
}

/** The paired devices that the overview lists as reachable; a failure lists none. */
export async function reachableDevices(): Promise<PeerChoice[]> {
	try {
		const o = await invoke<{ peers?: { device_id: string; name: string; reachable_role?: unknown }[] }>('devices_overview');
		return (o?.peers ?? []).filter((p) => !!p.reachable_role).map((p) => ({ device_id: p.device_id, name: p.name }));
	} catch {
		return [];
	}
}
