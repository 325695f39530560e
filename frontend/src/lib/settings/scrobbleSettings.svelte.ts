// Scrobbling accounts: a ListenBrainz user token, and Last.fm with the user's own API key,
// shared secret and an approval in the browser. What is typed goes to the back end in one
// call and the inputs are emptied after it; the back end's stored configuration decides
// what a refresh shows. ScrobbleSection draws both.
import { errorText, invoke } from '../shared/ipc';
import { translateBackend } from '../shared/i18n';
import { toast } from '../shared/toast';
import { opener } from '../shared/window';

/** A German text of the view, with the back end's error text it embeds (translated when shown). */
export interface ViewMessage {
	key: string;
	error?: string;
	url?: string;
}

function failed(log: string, service: string, e: unknown): void {
	console.error(log, e);
	toast.error(`${service}: ${translateBackend(errorText(e))}`);
}

export type LbState = 'unknown' | 'checking' | 'connected' | 'invalid' | 'offline';

/**
 * The validation's texts that say nothing of the token: the request never reached the service
 * (no network, no answer), the service failed or asked to wait (5xx, 408, 429), or what
 * answered was not the service (a portal's page, an address with nothing behind it: 404,
 * 405). Only the service's own refusal is "invalid".
 */
const unreached = (text: string) => {
	if (text.startsWith('HTTP-Fehler: ') || text.startsWith('HTTP-Client: ') || text.startsWith('Antwort kaputt: ')) return true;
	const status = /^HTTP (\d{3})\b/.exec(text);
	if (!status) return false;
	const code = Number(status[1]);
	return code >= 500 || code === 404 || code === 405 || code === 408 || code === 429;
};

export class ListenBrainzSettings {
	state: LbState = $state('unknown');
	user: string | null = $state(null);
	queue = $state(0);
	formOpen = $state(false);
	token = $state('');
	private request = 0;

	/** A token is set, whatever its check said: it can be disconnected. */
	get hasToken(): boolean {
		return this.state === 'connected' || this.state === 'invalid' || this.state === 'offline';
	}

	/** Only the latest refresh writes its answers. */
	async refresh(): Promise<void> {
		const mine = ++this.request;
		const current = () => mine === this.request;
		// a failed question is no reason not to try the token
		const configured = await invoke<boolean>('listenbrainz_is_configured').then((v) => v !== false, () => true);
		if (!current()) return;
		if (!configured) {
			this.user = null;
			this.state = 'unknown';
		} else {
			this.state = 'checking';
			try {
				const name = await invoke<string>('listenbrainz_validate');
				if (!current()) return;
				this.user = name ?? null;
				this.state = 'connected';
			} catch (e) {
				if (!current()) return;
				this.user = null;
				// without a connection nothing is known of the token
				this.state = unreached(errorText(e)) ? 'offline' : 'invalid';
			}
		}
		const n = await invoke<number>('listenbrainz_get_queue_size').catch(() => null);
		if (current() && typeof n === 'number') this.queue = n;
	}

	async save(): Promise<void> {
		const token = this.token.trim();
		if (token === '') return;
		this.token = '';
		try {
			await invoke('listenbrainz_configure', { token, username: null });
			this.formOpen = false;
			await this.refresh();
		} catch (e) {
			failed('LB configure failed:', 'ListenBrainz', e);
		}
	}

	cancel(): void {
		this.formOpen = false;
		this.token = '';
	}

	async disconnect(): Promise<void> {
		try {
			await invoke('listenbrainz_configure', { token: '', username: null });
			await invoke('listenbrainz_set_enabled', { enabled: false });
			this.request++;
			this.user = null;
			this.state = 'unknown';
		} catch (e) {
			failed('LB disconnect failed:', 'ListenBrainz', e);
		}
	}
}

export interface LastfmStatus {
	api_key: string;
	username: string | null;
	connected: boolean;
	enabled: boolean;
}

export const LASTFM_APPROVE_NOTE = 'Im Browser „Allow access“ bestätigen, dann „Anmeldung abschließen“.';
export const LASTFM_OPEN_BY_HAND = 'Der Browser ließ sich nicht öffnen: {url} im Browser aufrufen, „Allow access“ bestätigen, dann „Anmeldung abschließen“.';

export class LastfmSettings {
	status: LastfmStatus | null = $state(null);
	key = $state('');
	secret = $state('');
	formOpen = $state(false);
	awaiting = $state(false);
	busy = $state(false);
	message: ViewMessage | null = $state(null);
	private request = 0;
	/** Counts the form's „Abbrechen": a sign-in started before the newest one is void. */
	private closes = 0;

	get connected(): boolean {
		return this.status?.connected === true;
	}

	async refresh(): Promise<void> {
		const mine = ++this.request;
		try {
			const s = await invoke<LastfmStatus>('lastfm_get_status');
			if (mine === this.request) this.status = s ?? null;
		} catch {
			// the last known status stays
		}
	}

	openForm(): void {
		this.formOpen = true;
	}

	closeForm(): void {
		this.closes++;
		this.formOpen = false;
		this.message = null;
		this.key = '';
		this.secret = '';
	}

	/** Key and secret go out trimmed in the one call and are not kept. */
	async signIn(): Promise<void> {
		const apiKey = this.key.trim();
		const apiSecret = this.secret.trim();
		if (this.busy || apiKey === '' || apiSecret === '') return;
		this.busy = true;
		this.key = '';
		this.secret = '';
		const closes = this.closes;
		try {
			let url: string;
			try {
				url = await invoke<string>('lastfm_auth_start', { apiKey, apiSecret });
			} catch (e) {
				this.formOpen = false;
				this.awaiting = false;
				this.message = { key: 'Fehler: {error}', error: errorText(e) };
				return;
			}
			// „Abbrechen" pressed meanwhile: the user no longer wants the approval page.
			if (closes !== this.closes) return;
			this.formOpen = false;
			this.awaiting = true;
			try {
				await opener.openUrl(url);
				this.message = { key: LASTFM_APPROVE_NOTE };
			} catch (e) {
				// The sign-in is started all the same (a pop-up blocker, no browser set up): the
				// page opened by hand lets it be completed.
				console.error('Last.fm approval page not opened:', e);
				this.message = { key: LASTFM_OPEN_BY_HAND, url };
			}
		} finally {
			this.busy = false;
		}
	}

	async complete(): Promise<void> {
		if (this.busy) return;
		this.busy = true;
		try {
			await invoke('lastfm_auth_complete');
			this.awaiting = false;
			this.message = null;
			await this.refresh();
		} catch (e) {
			this.message = { key: 'Anmeldung fehlgeschlagen: {error}', error: errorText(e) };
		} finally {
			this.busy = false;
		}
	}

	cancelWaiting(): void {
		this.awaiting = false;
		this.message = null;
	}

	async logout(): Promise<void> {
		try {
			await invoke('lastfm_logout');
		} catch (e) {
			failed('Last.fm logout failed:', 'Last.fm', e);
		}
		await this.refresh();
	}
}
