// The network section: finding playback targets and choosing one, and the two servers of
// this computer. A freshly issued Remote API token lives only in this object, which lives
// as long as the settings panel: once the panel closes it is gone and only a new one can
// be issued. The Subsonic password is never taken from an answer; the field holds only
// what the user typed. The credential fields are a form of their own beside the loaded
// configuration: only "Speichern" sends what they hold, and no reload (after a switch of
// either server) takes what is typed there. NetworkSection draws it.
import { get } from 'svelte/store';
import { errorText, invoke } from '../shared/ipc';
import { newestOnly } from '../shared/newest';
import { translateBackend, type LangId } from '../shared/i18n';
import { toast } from '../shared/toast';
import { agoText, type ViewText } from './timeText';
import { outputRouter, type Sink, type SinkKind } from '../player/outputRouter';

export type SinkType = 'Sonos' | 'Chromecast' | 'DLNA / UPnP' | 'AirPlay';

export interface FoundSink {
	id: string;
	name: string;
	type: SinkType;
	meta: string;
}

const DISCOVERIES: readonly { command: string; type: SinkType; log: string }[] = [
	{ command: 'discover_sonos', type: 'Sonos', log: 'sonos discovery:' },
	{ command: 'discover_chromecast', type: 'Chromecast', log: 'chromecast discovery:' },
	{ command: 'discover_dlna', type: 'DLNA / UPnP', log: 'dlna discovery:' },
	{ command: 'discover_airplay', type: 'AirPlay', log: 'airplay discovery:' }
];
const DISCOVERY_TIMEOUT_SECS = 3;

export function sinkKind(type: string): SinkKind {
	switch (type) {
		case 'Sonos':
			return 'sonos';
		case 'Chromecast':
			return 'chromecast';
		case 'DLNA / UPnP':
			return 'dlna';
		case 'AirPlay':
			return 'airplay';
		default:
			return 'local';
	}
}

export const NO_DEVICES = 'Keine Geräte gefunden. Prüfe ob mDNS / SSDP im Netzwerk freigegeben sind.';

export type { ViewText } from './timeText';

/** How long ago the last Subsonic access was: words up to a day, then date and time. */
export function lastAccessText(at: string, now: number, language: LangId): ViewText {
	return agoText(Date.parse(at), now, language, { round: Math.floor, withTime: true });
}

export async function copyText(text: string): Promise<boolean> {
	try {
		await navigator.clipboard.writeText(text);
		return true;
	} catch {
		return false;
	}
}

export interface RemoteApiView {
	enabled: boolean;
	token_set: boolean;
	api_url: string;
	ws_url: string;
	tls_fingerprint: string | null;
}

export interface SubsonicServerConfig {
	enabled: boolean;
	username: string;
	password: string;
	allow_anonymous: boolean;
	password_set: boolean;
}

export interface SubsonicLastAccess {
	client: string | null;
	at: string;
	ok: boolean;
}

export class NetworkSettings {
	sinks: FoundSink[] = $state([]);
	searching = $state(false);
	sinkError: string | null = $state(null);

	remoteApi: RemoteApiView | null = $state(null);
	shownToken: string | null = $state(null);
	/** The Subsonic server's configuration as last loaded (never with a password). */
	subsonic: SubsonicServerConfig | null = $state(null);
	/** What the user name and password fields hold. */
	subsonicForm = $state({ username: '', password: '' });
	subsonicUrl = $state('');
	lastAccess: SubsonicLastAccess | null = $state(null);
	subsonicError = $state('');
	busy = $state(false);

	private readonly loads = newestOnly();
	private readonly infoReads = newestOnly();

	constructor(private readonly router: Pick<typeof outputRouter, 'activeSink' | 'resetToLocal'> = outputRouter) {}

	/** The four searches at once; one failing kind does not hide the others. */
	async search(): Promise<void> {
		if (this.searching) return;
		this.searching = true;
		this.sinks = [];
		this.sinkError = null;
		await Promise.allSettled(
			DISCOVERIES.map(async (d) => {
				try {
					const found = (await invoke<{ id: string; name: string; model?: string | null }[]>(d.command, { timeoutSecs: DISCOVERY_TIMEOUT_SECS })) ?? [];
					this.sinks = [...this.sinks, ...found.map((f) => ({ id: f.id, name: f.name, type: d.type, meta: f.model ?? '' }))];
				} catch (e) {
					console.error(d.log, e);
				}
			})
		);
		this.searching = false;
		if (this.sinks.length === 0) this.sinkError = NO_DEVICES;
	}

	/** The selected device's id; none while the output is local. */
	selectedId(sink: Sink = get(this.router.activeSink)): string | null {
		return sink.kind === 'local' ? null : sink.deviceId;
	}

	/**
	 * Whether this row is the active target. A Sonos speaker answers the DLNA search too,
	 * under the same id: the kind tells its two rows apart.
	 */
	isSelected(s: FoundSink, sink: Sink = get(this.router.activeSink)): boolean {
		return this.selectedId(sink) === s.id && sink.kind === sinkKind(s.type);
	}

	/** The active device again goes back to this computer; another device becomes the target (the router stops the one left). */
	async choose(s: FoundSink): Promise<void> {
		if (this.isSelected(s)) {
			this.router.resetToLocal();
			return;
		}
		this.router.activeSink.set({ kind: sinkKind(s.type), deviceId: s.id, name: s.name });
	}

	async load(): Promise<void> {
		// The section shown again reads while a switch is flipped, which reads once more after
		// its write: the earlier read, answering last, turned the switch back on screen.
		const current = this.loads.begin();
		const remote = await invoke<RemoteApiView>('remote_api_get_config').catch(() => undefined);
		if (!current()) return;
		if (remote) this.remoteApi = remote;
		const config = await invoke<SubsonicServerConfig>('subsonic_server_get_config').catch(() => undefined);
		if (!current()) return;
		if (config) {
			// A user name being typed stays; an untouched field follows the stored one.
			if (this.subsonic === null || this.subsonicForm.username === this.subsonic.username) this.subsonicForm.username = config.username ?? '';
			// the field shows only what is typed here, whatever an answer carries
			this.subsonic = { ...config, password: '' };
		}
		await this.loadInfo();
	}

	/**
	 * The section shown again. The Devices section switches the same Remote API (and its
	 * pairing may have switched it on): what was loaded when the panel was made may no longer
	 * hold. Typed credentials stay (see load).
	 */
	shown(): Promise<void> {
		return this.busy ? Promise.resolve() : this.load();
	}

	async loadInfo(): Promise<void> {
		const current = this.infoReads.begin();
		const info = await invoke<{ rest_url: string; last_access: SubsonicLastAccess | null }>('subsonic_server_info').catch(() => undefined);
		if (!info || !current()) return;
		// the address an app asks for: every Subsonic app puts "/rest" after it itself
		this.subsonicUrl = (info.rest_url ?? '').replace(/\/rest\/?$/, '');
		this.lastAccess = info.last_access ?? null;
	}

	private async server(run: () => Promise<void>): Promise<void> {
		if (this.busy) return;
		this.busy = true;
		try {
			await run();
		} finally {
			this.busy = false;
		}
	}

	toggleRemoteApi(): Promise<void> {
		return this.server(async () => {
			try {
				const answer = await invoke<{ token?: string | null } | null>('remote_api_set_enabled', { enabled: !this.remoteApi?.enabled });
				this.shownToken = answer?.token || null;
				await this.load();
			} catch (e) {
				toast.error(`Remote-API: ${translateBackend(errorText(e))}`);
			}
		});
	}

	regenerateToken(): Promise<void> {
		return this.server(async () => {
			try {
				const answer = await invoke<{ token?: string | null }>('remote_api_regenerate_token');
				this.shownToken = answer?.token || null;
				await this.load();
				toast.success('Neues Token erzeugt — das alte ist ungültig.');
			} catch (e) {
				toast.error(`Token: ${translateBackend(errorText(e))}`);
			}
		});
	}

	async copyToken(): Promise<void> {
		if (!this.shownToken) return;
		if (await copyText(this.shownToken)) toast.success('Token kopiert.');
		else toast.error('Kopieren fehlgeschlagen.');
	}

	async copyFingerprint(): Promise<void> {
		const fp = this.remoteApi?.tls_fingerprint;
		if (fp && !(await copyText(fp))) toast.error('Kopieren fehlgeschlagen.');
	}

	private writeSubsonic(config: SubsonicServerConfig, saved?: () => void): Promise<void> {
		return this.server(async () => {
			this.subsonicError = '';
			try {
				await invoke('subsonic_server_set_config', { config });
				saved?.();
				await this.load();
			} catch (e) {
				this.subsonicError = errorText(e);
			}
		});
	}

	/** Switches the server with the credentials it has; what is typed but not saved stays in the fields, unsent. */
	toggleSubsonic(): Promise<void> {
		if (!this.subsonic) return Promise.resolve();
		return this.writeSubsonic({ ...this.subsonic, enabled: !this.subsonic.enabled, password: '' });
	}

	// The server compares the user name exactly: one pasted with a blank around it would
	// refuse every app. A password may hold blanks of its own and goes as typed.
	saveSubsonic(): Promise<void> {
		if (!this.subsonic) return Promise.resolve();
		const username = this.subsonicForm.username.trim();
		return this.writeSubsonic({ ...this.subsonic, username, password: this.subsonicForm.password }, () => {
			this.subsonicForm = { username, password: '' };
			toast.success('Subsonic-Zugangsdaten gespeichert.');
		});
	}
}
