// The output picker's search for network playback targets and its Sonos group edit. The
// picker only chooses: the output router moves playback once `activeSink` changes.
import { get } from 'svelte/store';
import { lang, translateBackendIn, translateIn, type LangId } from '$lib/shared/i18n';
import { invoke } from '$lib/shared/ipc';
import type { Sink } from '$lib/player/outputRouter';

export type DeviceKind = 'sonos' | 'chromecast' | 'airplay' | 'dlna';

export interface Device {
	id: string;
	name: string;
	ip: string;
	model: string;
}

interface Discovered extends Device {
	/** AirPlay only: "Legacy" for a receiver that announces the audio-only service alone, else "Modern". */
	flavor?: string;
}

export type DeviceLists = Record<DeviceKind, Device[]>;

export const DISCOVERY_TIMEOUT_SECS = 3;
/** The order of the sections below the local entry. */
export const SECTIONS: readonly { kind: DeviceKind; title: string }[] = [
	{ kind: 'sonos', title: 'Sonos · Multi-Room fähig' },
	{ kind: 'chromecast', title: 'Chromecast' },
	{ kind: 'airplay', title: 'AirPlay' },
	{ kind: 'dlna', title: 'DLNA · UPnP' }
];

export const emptyLists = (): DeviceLists => ({ sonos: [], dlna: [], chromecast: [], airplay: [] });

function discover(kind: DeviceKind): Promise<Device[]> {
	return invoke<Discovered[] | null>(`discover_${kind}`, { timeoutSecs: DISCOVERY_TIMEOUT_SECS }).then(
		(list) =>
			(list ?? []).map(({ flavor, ...d }) => ({
				...d,
				model: kind === 'airplay' && flavor?.toLowerCase() === 'legacy' ? `${d.model ?? ''} (RAOP-only)` : (d.model ?? '')
			})),
		// A discovery that fails (or times out) found nothing.
		() => []
	);
}

/** The four discoveries at once; the lists once all have answered. */
export async function discoverAll(): Promise<DeviceLists> {
	const [sonos, dlna, chromecast, airplay] = await Promise.all((['sonos', 'dlna', 'chromecast', 'airplay'] as const).map(discover));
	return { sonos, dlna, chromecast, airplay };
}

export const nothingFound = (l: DeviceLists) => SECTIONS.every(({ kind }) => l[kind].length === 0);

export const sinkFor = (kind: DeviceKind, d: Device): Sink => ({ kind, deviceId: d.id, name: d.name, host: d.ip });

export const isActive = (sink: Sink, kind: DeviceKind, d: Device) => sink.kind === kind && sink.deviceId === d.id;

/**
 * Every other Sonos player the dialog lists, in turn: first each unticked one becomes
 * standalone, then each ticked one joins the coordinator. Leaving first matters when the
 * chosen coordinator still follows another player's group: a player can only join one that
 * leads, and the coordinator leads again only once the old leader (unticked) has left.
 *
 * The list is the one shown when applying: a search that ended while the dialog was open may
 * have brought players the selection never held (they show unticked) and taken others away.
 * A coordinator that search no longer found is refused with CoordinatorGone before anything
 * is sent: the ticked players would follow a group no one leads and the unticked ones would
 * be split off for nothing. One player's failure is logged and the rest go on; the players
 * that failed are answered, so the dialog does not call a group updated that a switched-off
 * or refusing player never joined or left.
 */
export async function applySonosGroup(
	coordinatorId: string,
	sonos: readonly Device[],
	selection: Readonly<Record<string, boolean>>
): Promise<Device[]> {
	if (!sonos.some((d) => d.id === coordinatorId)) throw new CoordinatorGone();
	const failed: Device[] = [];
	const others = sonos.filter((d) => d.id !== coordinatorId);
	const joins = (d: Device) => selection[d.id] === true;
	for (const device of [...others.filter((d) => !joins(d)), ...others.filter(joins)]) {
		const deviceId = device.id;
		const joined = joins(device);
		try {
			if (joined) await invoke('sonos_join_group', { deviceId, coordinatorId });
			else await invoke('sonos_leave_group', { deviceId });
		} catch (e) {
			console.error('sonos group op:', deviceId, e);
			failed.push(device);
		}
	}
	return failed;
}

export class CoordinatorGone extends Error {}

/**
 * The group dialog's message, worded in the language asked for: the dialog draws it with its
 * `$lang`, so a message that stands there follows a switch of the language.
 */
export type GroupNote = (language: LangId) => string;

/** The group dialog's message once an apply has run, `failed` as applySonosGroup answered it. */
export const groupOutcome = (failed: readonly Device[], language: LangId = get(lang)): string =>
	failed.length === 0
		? translateIn(language, 'Gruppe aktualisiert')
		: translateIn(language, 'Gruppe nur teilweise aktualisiert — fehlgeschlagen: {names}', { names: failed.map((d) => d.name).join(', ') });

/** The group dialog's message when applying around `coordinator` failed as a whole. */
export const groupFailure = (coordinator: Device, e: unknown, language: LangId = get(lang)): string =>
	e instanceof CoordinatorGone
		? translateIn(language, '{name} wurde bei der letzten Suche nicht mehr gefunden — nichts geändert', { name: coordinator.name })
		: translateBackendIn(language, String(e));

/**
 * The group dialog's "Anwenden": applies the selection around `coordinator` and tells `show`
 * the message to display (null: none). The last message goes at once: left standing while the
 * players are asked, an earlier "Gruppe aktualisiert" (or the players an earlier try failed on)
 * would speak for a change still under way. Never throws.
 */
export async function applyGroupEdit(
	coordinator: Device,
	sonos: readonly Device[],
	selection: Readonly<Record<string, boolean>>,
	show: (note: GroupNote | null) => void
): Promise<void> {
	show(null);
	try {
		const failed = await applySonosGroup(coordinator.id, sonos, selection);
		show((language) => groupOutcome(failed, language));
	} catch (e) {
		show((language) => groupFailure(coordinator, e, language));
	}
}

/** The group dialog's starting selection: every other Sonos player unticked. */
export const startSelection = (sonos: readonly Device[], coordinatorId: string): Record<string, boolean> =>
	Object.fromEntries(sonos.filter((d) => d.id !== coordinatorId).map((d) => [d.id, false]));
