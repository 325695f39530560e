// Paired devices: this device's name and server switch, the paired devices with their
// last sync, pairing by a shown code, by a found or typed address and the other device's
// code, and by a pairing link. Every change reloads the overview, so the view follows the
// back end. DevicesPanel draws it.
import type { Readable } from 'svelte/store';
import { bridgeConnection, bumpStatsEpoch, errorText, invoke, listen, onBridgeReturn, type BridgeConnection, type UnlistenFn } from '../shared/ipc';
import { grouped, translate, translateBackend, type LangId } from '../shared/i18n';
import { confirm } from '../shared/confirm';
import { toast } from '../shared/toast';
import { announcePairedDevicesChanged } from '../shared/pairedDevices';
import { isMobile } from '../shared/platform';
import { agoText, type ViewText } from './timeText';

export interface PeerView {
	device_id: string;
	name: string;
	platform: string;
	/** RFC 3339 text or milliseconds since the epoch. */
	last_sync: string | number | null;
	last_error: string | null;
	reachable_role: string | null;
}

export interface DevicesOverview {
	name: string;
	server_enabled: boolean;
	server_available: boolean;
	fingerprint_short: string;
	peers: PeerView[];
}

export interface PairingWindow {
	code: string;
	/**
	 * Milliseconds on the page's steady clock, as the back end times the window on its own:
	 * by the wall clock, one set back meanwhile showed a code for an hour that the back end
	 * refused as expired after two minutes.
	 */
	expires: number;
	fingerprint_short: string;
	qr_svg: string | null;
}

export interface FoundDevice {
	device_id: string;
	name: string;
	platform: string;
	host: string;
	port: number;
}

export interface PeerProbe {
	name: string;
	platform: string;
	version: string;
	fingerprint: string;
	fingerprint_short: string;
	pairing_open: boolean;
}

export interface PairTarget {
	host: string;
	port: number;
	probe: PeerProbe;
}

export interface FirewallStatus {
	blocked: boolean;
	network: string;
}

export interface SyncAnswer {
	ok: boolean;
	pulled: number;
	pushed: number;
	tracks_updated: number;
	error: string | null;
}

export interface PairLink {
	host: string;
	port: number;
	fingerprint: string;
	code: string;
	name: string;
}

export const DEFAULT_PEER_PORT = 4535;
export const DEVICE_NAME_MAX = 40;
const TICK_MS = 1000;

const PLATFORM_LABELS: Readonly<Record<string, string>> = { windows: 'Windows', macos: 'macOS', linux: 'Linux', android: 'Android', ios: 'iOS' };
export const platformLabel = (platform: string): string => PLATFORM_LABELS[platform] ?? platform;

// An error that asks to pair again came from a device that was reached and no longer knows
// this one (it removed it, or this one lost its access): advice to look at that device's
// firewall would send the user the wrong way.
const PAIR_AGAIN = 'bitte neu koppeln';
// So did one that asks to check the clocks: the rows came, some of them wait for the time.
const CHECK_CLOCK = 'bitte Datum';

/** Whether a device's row suggests checking the firewall over there. */
export const firewallHint = (peer: Pick<PeerView, 'platform' | 'last_error'>): boolean =>
	peer.platform === 'windows' &&
	!!peer.last_error &&
	!peer.last_error.includes(PAIR_AGAIN) &&
	!peer.last_error.includes(CHECK_CLOCK);

const NETWORK_LABELS: Readonly<Record<string, string>> = { Private: 'Privat', Public: 'Öffentlich', Domain: 'Domäne' };
export const networkLabel = (network: string): string => NETWORK_LABELS[network] ?? network;

/** What the code field keeps of a typed text: its digits, six at most. */
// Full-width digits, which an input method for Japanese or Chinese types unless switched
// over, count as the digits they stand for: else nothing typed so would stay in the field.
export const codeDigits = (text: string): string => text.normalize('NFKC').replace(/\D/g, '').slice(0, 6);

/** The code as two groups of three digits. */
export const groupedCode = (code: string): string => `${code.slice(0, 3)} ${code.slice(3)}`;

/** Whole seconds the pairing window has left; never below 0. */
export const remainingSecs = (expires: number, clock: number): number => Math.max(0, Math.ceil((expires - clock) / 1000));

/** The QR image of a pairing window as an image address: the SVG is never taken in as markup. */
export const qrImageSrc = (svg: string): string => `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;

function timeOf(v: string | number): number {
	return typeof v === 'number' ? v : Date.parse(v);
}

/** When a device was last synced: words up to a day, then the date. */
export function syncWhenText(lastSync: string | number | null, now: number, language: LangId): ViewText {
	if (lastSync === null || lastSync === undefined || lastSync === '') return { key: 'noch nie' };
	const then = timeOf(lastSync);
	if (!Number.isFinite(then)) return { key: 'noch nie' };
	return agoText(then, now, language, { round: Math.round });
}

const LINK_PREFIX = 'mavelin://pair?';

/** Reads a pairing link; nothing when it breaks any of its rules. */
export function parsePairLink(text: string): PairLink | null {
	const link = text.trim();
	if (!link.startsWith(LINK_PREFIX)) return null;
	const q = new URLSearchParams(link.slice(LINK_PREFIX.length));
	if (q.get('v') !== '1') return null;
	const host = q.get('h') ?? '';
	if (host === '') return null;
	const portText = q.get('p') ?? '';
	if (!/^\d{1,5}$/.test(portText)) return null;
	const port = Number(portText);
	if (port < 1 || port > 65535) return null;
	const fingerprint = (q.get('fp') ?? '').toLowerCase();
	if (!/^[0-9a-f]{64}$/.test(fingerprint)) return null;
	const code = q.get('c') ?? '';
	if (!/^\d{6}$/.test(code)) return null;
	return { host, port, fingerprint, code, name: q.get('n') || host };
}

/**
 * A pairing link the platform handed over: asked about first, then paired. The desktop
 * program is never given one.
 */
// A link opened twice (a second tap while nothing seems to happen, or the QR code scanned
// again later) would use its one-time code again and report a failure after the first
// pairing worked.
const linksPairing = new Set<string>();
/** The links that paired in this run, with the name the device answered. */
const linksPaired = new Map<string, string>();

export async function handlePairLink(text: string): Promise<void> {
	const link = parsePairLink(text);
	if (!link) {
		toast.error(translate('Das ist kein gültiger Mavelin-Kopplungscode.'));
		return;
	}
	const key = `${link.host}|${link.port}|${link.code}`;
	if (linksPairing.has(key)) return;
	const paired = linksPaired.get(key);
	if (paired !== undefined) {
		toast.info(translate('Bereits gekoppelt mit {name}.', { name: paired }));
		return;
	}
	const question = [
		translate('Dieses Gerät mit „{name}" ({host}) koppeln?', { name: link.name, host: link.host }),
		translate('Fingerabdruck: {fingerprint}', { fingerprint: link.fingerprint }),
		translate('Nur koppeln, wenn du diesen Code gerade auf dem anderen Gerät siehst. Es erhält danach deine Bewertungen, Tags und Statistik. Dein eigener Server bleibt aus, bis du ihn unter Einstellungen → Geräte einschaltest.')
	].join('\n\n');
	if (!(await confirm(question, { title: 'Gerät koppeln', confirmLabel: 'Koppeln' })) || linksPairing.has(key)) return;
	linksPairing.add(key);
	try {
		const peer = await invoke<{ device_id: string; name: string }>('peer_pair', { host: link.host, port: link.port, fingerprint: link.fingerprint, code: link.code });
		linksPaired.set(key, peer?.name ?? link.name);
		void announcePairedDevicesChanged();
		toast.success(translate('Gekoppelt mit {name}. Abgleich läuft…', { name: peer?.name ?? link.name }));
	} catch (e) {
		toast.error(translate('Koppeln fehlgeschlagen: {error}', { error: translateBackend(errorText(e)) }));
	} finally {
		linksPairing.delete(key);
	}
}

function shownError(e: unknown): void {
	toast.error(translateBackend(errorText(e)));
}

export class DevicesPanelState {
	overview: DevicesOverview | null = $state(null);
	/** The failure of the last overview load, as the back end wrote it. */
	loadError: string | null = $state(null);
	nameInput = $state('');
	pairing: PairingWindow | null = $state(null);
	/** The steady clock (performance.now) the pairing window counts down by. */
	clock = $state(performance.now());
	found: FoundDevice[] = $state([]);
	searching = $state(false);
	target: PairTarget | null = $state(null);
	fingerprintConfirmed = $state(false);
	codeInput = $state('');
	manualHost = $state('');
	manualPort = $state(DEFAULT_PEER_PORT);
	/** null, "probe", "pair" or "sync:" and a device id. */
	busy: string | null = $state(null);
	firewall: FirewallStatus | null = $state(null);
	firewallBusy = $state(false);
	/** The device whose remote control is open. */
	controlled: PeerView | null = $state(null);

	private ticker: ReturnType<typeof setInterval> | null = null;
	private unlisten: UnlistenFn | null = null;
	private destroyed = false;
	private request = 0;
	/** Counts „Abbrechen" presses: a code asked for before the newest one is void. */
	private cancels = 0;
	private opens = 0;

	private stopFollowing: (() => void) | null = null;

	constructor(
		readonly mobile: boolean = isMobile(),
		private readonly connection: Readable<BridgeConnection> = bridgeConnection
	) {}

	get canPair(): boolean {
		return this.target !== null && this.fingerprintConfirmed && this.codeInput.length === 6 && this.busy === null;
	}

	/**
	 * Whether asking a device about itself can start: not while a sync or a pairing runs, so
	 * the buttons that would are off then rather than doing nothing when pressed.
	 */
	get canProbe(): boolean {
		return this.busy === null;
	}

	get secondsLeft(): number {
		return this.pairing ? remainingSecs(this.pairing.expires, this.clock) : 0;
	}

	async start(): Promise<void> {
		// A "synced" exchange reloads the statistics views through the window's own listener
		// (listenPeerSync), which hears it with this panel closed too.
		const unlisten = await listen<string>('peers:changed', (e) => {
			if (e.payload === 'paired') {
				this.closeWindow();
				toast.success(translate('Ein Gerät hat sich gekoppelt.'));
			}
			void this.load();
		}).catch(() => null);
		if (this.destroyed) unlisten?.();
		else this.unlisten = unlisten;
		// The pairing window lives in the program: one that restarted behind the page has
		// none, and the code shown would be refused. A shown window is opened anew.
		this.stopFollowing?.();
		this.stopFollowing = this.destroyed
			? null
			: onBridgeReturn(() => {
					if (!this.destroyed && this.pairing) void this.openWindow();
				}, this.connection);
		if (!this.mobile) {
			invoke<FirewallStatus>('firewall_status').then(
				(s) => {
					if (!this.destroyed) this.firewall = s ?? null;
				},
				() => {}
			);
		}
		await this.load();
	}

	destroy(): void {
		this.destroyed = true;
		this.unlisten?.();
		this.unlisten = null;
		this.stopFollowing?.();
		this.stopFollowing = null;
		this.stopTicker();
		if (this.pairing) {
			this.pairing = null;
			invoke('pairing_close').catch(() => {});
		}
	}

	/** Only the newest load writes its answer. */
	async load(): Promise<void> {
		const mine = ++this.request;
		try {
			const overview = await invoke<DevicesOverview>('devices_overview');
			if (mine !== this.request || this.destroyed) return;
			const was = this.overview;
			this.overview = overview;
			this.loadError = null;
			// Switching the server off closes the back end's window: its code is void.
			if (overview && !overview.server_enabled && this.pairing) this.closeWindow();
			// A name being typed stays (an emptied field too: it is being typed anew); an
			// untouched field follows the stored name.
			if (!was || this.nameInput.trim() === was.name) this.nameInput = overview?.name ?? '';
		} catch (e) {
			if (mine !== this.request || this.destroyed) return;
			this.loadError = errorText(e);
		}
	}

	// Not cut to the input's length: the name shown may be the computer's own, longer than
	// that, and only leaving the field would have renamed the device after its first part.
	async saveName(): Promise<void> {
		const name = this.nameInput.trim();
		if (!this.overview || name === this.overview.name) return;
		try {
			await invoke('device_set_name', { name });
			await this.load();
			toast.success(translate('Gerätename gespeichert.'));
		} catch (e) {
			shownError(e);
		}
	}

	async setServerEnabled(enabled: boolean): Promise<void> {
		try {
			await invoke('devices_set_server_enabled', { enabled });
		} catch (e) {
			shownError(e);
		}
		await this.load();
	}

	async allowFirewall(): Promise<void> {
		if (this.firewallBusy) return;
		this.firewallBusy = true;
		try {
			const s = await invoke<FirewallStatus>('firewall_allow');
			this.firewall = s ?? null;
			if (s?.blocked) toast.error(translate('Die Firewall blockiert weiterhin. Bitte die Regel in den Windows-Einstellungen prüfen.'));
			else toast.success(translate('Freigegeben — Handys können diesen PC jetzt erreichen.'));
		} catch (e) {
			shownError(e);
		} finally {
			this.firewallBusy = false;
		}
	}

	async remove(peer: PeerView): Promise<void> {
		const question = `${translate('Kopplung mit „{name}“ aufheben?', { name: peer.name })}\n\n${translate('Bereits abgeglichene Statistiken bleiben auf beiden Geräten erhalten.')}`;
		if (!(await confirm(question, { title: 'Gerät entfernen', confirmLabel: 'Entfernen' }))) return;
		try {
			await invoke('peer_remove', { deviceId: peer.device_id });
			void announcePairedDevicesChanged();
		} catch (e) {
			shownError(e);
		}
		await this.load();
	}

	async removeAll(): Promise<void> {
		const peers = this.overview?.peers ?? [];
		const question = `${translate('Das {n} gekoppelte Gerät abmelden? | Alle {n} gekoppelten Geräte abmelden?', { n: grouped(peers.length) })}\n\n${translate('Ihre Zugänge werden sofort ungültig; zum Weiterverwenden neu koppeln. Abgeglichene Statistiken bleiben erhalten.')}`;
		if (!(await confirm(question, { title: 'Alle Geräte abmelden', confirmLabel: 'Alle abmelden' }))) return;
		let removed = 0;
		try {
			for (const p of peers) {
				await invoke('peer_remove', { deviceId: p.device_id });
				removed++;
			}
			await this.load();
			toast.success(translate('Alle Geräte abgemeldet.'));
		} catch (e) {
			shownError(e);
			await this.load();
		} finally {
			// Those removed before a failure are gone all the same.
			if (removed > 0) void announcePairedDevicesChanged();
		}
	}

	/** One sync; after a pairing it runs without its notice. */
	async sync(deviceId: string, afterPairing = false): Promise<void> {
		if (this.busy !== null) return;
		this.busy = `sync:${deviceId}`;
		try {
			const r = await invoke<SyncAnswer>('peer_sync_now', { deviceId });
			if (r?.ok) {
				if ((r.tracks_updated ?? 0) > 0) bumpStatsEpoch();
				if (!afterPairing) toast.success(translate('Abgeglichen: {pulled} empfangen, {pushed} gesendet.', { pulled: grouped(Number(r.pulled) || 0), pushed: grouped(Number(r.pushed) || 0) }));
			} else {
				toast.error(r?.error ? translateBackend(r.error) : translate('Abgleich fehlgeschlagen'));
			}
		} catch (e) {
			shownError(e);
		} finally {
			this.busy = null;
		}
		await this.load();
	}

	/** Shows a pairing code; the server is switched on first when it is off. */
	async openWindow(): Promise<void> {
		// „Abbrechen" may come while a new code is still on its way ("Neuer Code"): that
		// request is then void, and a window it opened at the back end is closed again,
		// unless a newer request has opened the one window since.
		const cancels = this.cancels;
		const mine = ++this.opens;
		const void_ = () => this.destroyed || cancels !== this.cancels;
		try {
			// The Remote API's switch in the network section is this one too: the overview
			// of the panel's creation may no longer tell.
			await this.load();
			if (void_()) return;
			if (this.overview && !this.overview.server_enabled) {
				await invoke('devices_set_server_enabled', { enabled: true });
				await this.load();
				if (void_()) return;
			}
			const w = await invoke<{ code: string; expires_in: number; fingerprint_short: string; qr_svg: string | null }>('pairing_open');
			if (void_()) {
				if (mine === this.opens) invoke('pairing_close').catch(() => {});
				return;
			}
			this.clock = performance.now();
			this.pairing = { code: w.code, expires: this.clock + w.expires_in * 1000, fingerprint_short: w.fingerprint_short, qr_svg: w.qr_svg || null };
			this.startTicker();
		} catch (e) {
			shownError(e);
		}
	}

	/** "Abbrechen": the window goes at once, the back end is told after. */
	cancelWindow(): void {
		if (!this.pairing) return;
		this.cancels++;
		this.closeWindow();
		invoke('pairing_close').catch(() => {});
	}

	private closeWindow(): void {
		this.pairing = null;
		this.stopTicker();
	}

	private startTicker(): void {
		if (this.ticker !== null) return;
		this.ticker = setInterval(() => {
			this.clock = performance.now();
			if (this.pairing && this.clock >= this.pairing.expires) this.closeWindow();
		}, TICK_MS);
	}

	private stopTicker(): void {
		if (this.ticker !== null) clearInterval(this.ticker);
		this.ticker = null;
	}

	async search(): Promise<void> {
		if (this.searching) return;
		this.searching = true;
		try {
			const list = (await invoke<FoundDevice[]>('peers_discover')) ?? [];
			this.found = list;
			if (list.length === 0) toast.info(translate('Kein anderes Mavelin im Netz gefunden. Ist dort „Andere Geräte dürfen sich verbinden“ an?'));
		} catch (e) {
			shownError(e);
		} finally {
			this.searching = false;
		}
	}

	async probe(host: string, port: number): Promise<void> {
		if (!this.canProbe) return;
		this.busy = 'probe';
		try {
			const probe = await invoke<PeerProbe>('peer_probe', { host, port });
			this.target = { host, port, probe };
			this.fingerprintConfirmed = false;
			this.codeInput = '';
		} catch (e) {
			// An IPv6 address with the port after it would read as another address ("fd00::5:4535").
			const shown = host.includes(':') && !host.startsWith('[') ? `[${host}]` : host;
			toast.error(translate('{host}:{port} antwortet nicht: {error}', { host: shown, port, error: translateBackend(errorText(e)) }));
		} finally {
			this.busy = null;
		}
	}

	probeManual(): Promise<void> {
		const host = this.manualHost.trim();
		if (host === '') return Promise.resolve();
		// A cleared number field binds null and a typed fraction stays a fraction: neither
		// is a port, and pressing "Verbinden" must say so rather than do nothing.
		const port = Number(this.manualPort);
		if (!Number.isInteger(port) || port < 1 || port > 65535) {
			toast.error(translate('Der Port muss eine ganze Zahl von 1 bis 65535 sein.'));
			return Promise.resolve();
		}
		return this.probe(host, port);
	}

	setCode(text: string): void {
		this.codeInput = codeDigits(text);
	}

	/**
	 * The code field as it is typed: its digits, put back into the field once no input method
	 * composes in it. A value set under a composition ends it, and the method then puts its own
	 * text in as well ("１" typed in Japanese became "1１", then "11").
	 */
	typeCode(field: { value: string }, composing: boolean): void {
		if (composing) return;
		this.setCode(field.value);
		if (field.value !== this.codeInput) field.value = this.codeInput;
	}

	back(): void {
		this.target = null;
		this.fingerprintConfirmed = false;
		this.codeInput = '';
	}

	async pairWithCode(): Promise<void> {
		const t = this.target;
		if (!t || !this.canPair) return;
		await this.pair(t.host, t.port, t.probe.fingerprint, this.codeInput, t.probe.name);
	}

	/** Pairs, then syncs the new device at once. */
	private async pair(host: string, port: number, fingerprint: string, code: string, name: string): Promise<void> {
		if (this.busy !== null) return;
		this.busy = 'pair';
		let peer: { device_id: string; name: string } | null;
		try {
			peer = await invoke<{ device_id: string; name: string }>('peer_pair', { host, port, fingerprint, code });
			void announcePairedDevicesChanged();
			toast.success(translate('Gekoppelt mit {name}. Abgleich läuft…', { name: peer?.name ?? name }));
			this.target = null;
			this.fingerprintConfirmed = false;
			this.codeInput = '';
		} catch (e) {
			shownError(e);
			return;
		} finally {
			this.busy = null;
		}
		await this.load();
		if (peer?.device_id) await this.sync(peer.device_id, true);
	}
}
