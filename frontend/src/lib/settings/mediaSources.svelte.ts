// Remote music servers: one sign-in form per kind, a connection test, signing out, and a
// search whose hits go into the playlist as streams. The back end keeps the servers and
// their credentials; this object holds only what is typed and the last test of each kind.
// Addresses and user names go out trimmed, passwords exactly as typed (a blank at either
// end is part of a password the server checks), in the one configure call; the password
// field is emptied once the server took it. A hit goes in under its "source://" reference,
// which carries no credentials: the player asks for the server's signed address only when
// it plays. MediaSourcesSettings draws it.
import { errorText, invoke } from '../shared/ipc';
import { translate, translateBackend } from '../shared/i18n';
import { confirm } from '../shared/confirm';
import { opener } from '../shared/window';
import { placeholderTrack } from '../frame/fileDrop';
import { playlistStore } from '../playlist/playlistStore';
import type { Track } from '../shared/track';

export type SourceKind = 'subsonic' | 'jellyfin' | 'emby' | 'plex' | 'lms';

export const SOURCE_TABS: readonly { kind: SourceKind; label: string }[] = [
	{ kind: 'subsonic', label: 'Subsonic / Navidrome' },
	{ kind: 'jellyfin', label: 'Jellyfin' },
	{ kind: 'emby', label: 'Emby' },
	{ kind: 'plex', label: 'Plex' },
	{ kind: 'lms', label: 'LMS / Squeezebox' }
];

export interface SourceTestResult {
	ok: boolean;
	server_name?: string | null;
	server_version?: string | null;
	message: string;
}

export interface SourceTrack {
	id: string;
	title: string;
	artist: string | null;
	album: string | null;
	duration: number | null;
}

/**
 * The account's sign-in page. The back end asks for a strong PIN, whose long code the page
 * for typed codes refuses (it knows four-letter codes only): this page gets the code and
 * the client it is for in its address, and the user only confirms there.
 */
export const PLEX_LINK_PAGE = 'https://app.plex.tv/auth';
const PLEX_CLIENT_ID = 'mavelin-v4';
const PLEX_PRODUCT = 'Mavelin';

export function plexLinkUrl(code: string): string {
	const params = new URLSearchParams({ clientID: PLEX_CLIENT_ID, code, 'context[device][product]': PLEX_PRODUCT });
	return `${PLEX_LINK_PAGE}#?${params.toString()}`;
}
export const PLEX_POLL_MS = 3000;
export const PLEX_WAIT_MS = 300000;
export const SEARCH_LIMIT = 50;

/** Whether a failure says the kind has no kept connection (the back end's "<Label> noch nicht konfiguriert"). */
const notConfigured = (error: string): boolean => error.endsWith(' noch nicht konfiguriert');

/** The dot of a tab: none without a test result. */
export const statusDot = (s: SourceTestResult | null | undefined): 'ok' | 'err' | null => (s ? (s.ok ? 'ok' : 'err') : null);

interface Credentials {
	url: string;
	user: string;
	password: string;
}

const blankCredentials = (): Credentials => ({ url: '', user: '', password: '' });

/** A form's address and user as they go out. */
const formKey = (c: Credentials): string => `${c.url.trim()}\n${c.user.trim()}`;

export class MediaSourcesState {
	kind: SourceKind = $state('subsonic');
	subsonic: Credentials = $state(blankCredentials());
	/** One form for both Jellyfin and Emby. */
	jellyfin: Credentials = $state(blankCredentials());
	lms: Credentials = $state(blankCredentials());
	status: Partial<Record<SourceKind, SourceTestResult | null>> = $state({});
	plexPin: { id: number; code: string } | null = $state(null);
	plexWaiting = $state(false);
	busy = $state(false);
	/**
	 * The failure of each kind's last form action, as the back end wrote it. One text for all
	 * tabs showed a server's refusal under the form of another, as if that one had failed,
	 * and a Plex sign-in refused while it was retried put its text back every 3 s under
	 * whichever tab was open.
	 */
	errors: Partial<Record<SourceKind, string | null>> = $state({});
	/**
	 * Per kind, whether the back end keeps a connection: every answer but "not configured"
	 * says so, a failed one too. A server that no longer answers, or a kept connection that
	 * no longer reads, could not be signed out while "Abmelden" waited for a passed test: its
	 * password stayed, and every visit waited on its time-out again.
	 */
	private kept: Partial<Record<SourceKind, boolean>> = $state({});
	/** The address and user of the last sign-in here without a password, per kind: the form then holds nothing new. */
	private signedInAs: Partial<Record<SourceKind, string>> = $state({});
	query = $state('');
	results: SourceTrack[] = $state([]);
	lastQuery: string | null = $state(null);

	private alive = true;
	private plexTimer: ReturnType<typeof setTimeout> | null = null;
	// A new PIN ends the wait for the old one: its loop would go on polling beside the new
	// one and, its time being up first, end the wait while the new PIN still counts.
	private plexWait = 0;
	/** The last refused Plex sign-in, the Plex tab's error until a sign-in succeeds. */
	private plexFailure: string | null = null;
	private searchToken = 0;
	/** Per kind, how many answers of the forms were taken: an opening test sent before one is older news. */
	private statusWrites: Partial<Record<SourceKind, number>> = {};
	/** The round of opening tests under way, if any. */
	private testing: Promise<void> | null = null;

	constructor(private readonly playlist: Pick<typeof playlistStore, 'addTrack'> = playlistStore) {}

	/**
	 * Every kind tested in turn; a failed test leaves the kind without a status. A test of a
	 * dead server waits for its time-out, and a sign-in, test or sign-out the user made
	 * meanwhile stands over its answer.
	 */
	start(): Promise<void> {
		// A visit while the round before still waits on a dead server's time-out (15 s per
		// kind) shares that round: each visit started one of its own, and a user going in
		// and out of the section piled up requests to the same dead servers.
		this.testing ??= this.testEveryKind().finally(() => (this.testing = null));
		return this.testing;
	}

	private async testEveryKind(): Promise<void> {
		for (const { kind } of SOURCE_TABS) {
			const writes = this.statusWrites[kind] ?? 0;
			try {
				const r = await invoke<SourceTestResult>('source_test', { kind });
				if (!this.alive) return;
				if ((this.statusWrites[kind] ?? 0) === writes) {
					this.status[kind] = r;
					this.kept[kind] = true;
				}
			} catch (e) {
				// not configured, or not reachable: no dot
				if (this.alive && (this.statusWrites[kind] ?? 0) === writes) this.kept[kind] = !notConfigured(errorText(e));
			}
		}
	}

	private setStatus(kind: SourceKind, r: SourceTestResult | null, kept = r !== null): void {
		this.statusWrites[kind] = (this.statusWrites[kind] ?? 0) + 1;
		this.status[kind] = r;
		this.kept[kind] = kept;
	}

	/** What "Abmelden" needs: a kept connection, whether or not its server answers. */
	canSignOut(kind: SourceKind): boolean {
		return this.kept[kind] === true;
	}

	destroy(): void {
		this.alive = false;
		if (this.plexTimer !== null) clearTimeout(this.plexTimer);
		this.plexTimer = null;
		this.plexWaiting = false;
	}

	/** The failure shown: the selected kind's. */
	get error(): string | null {
		return this.errors[this.kind] ?? null;
	}

	/**
	 * Whether "PIN holen" is offered: whenever no PIN is awaited. Once a wait had run out the
	 * code stayed shown in its place, and no new PIN could be asked for while the panel lived.
	 */
	get offersPin(): boolean {
		return !this.plexWaiting;
	}

	get ok(): boolean {
		return this.status[this.kind]?.ok === true;
	}

	get showsNoHits(): boolean {
		return this.results.length === 0 && this.lastQuery !== null && this.lastQuery === this.query.trim() && !this.busy;
	}

	selectTab(kind: SourceKind): void {
		this.kind = kind;
		this.forgetSearch();
	}

	private forgetSearch(): void {
		this.results = [];
		this.query = '';
		this.lastQuery = null;
		this.searchToken++;
	}

	/**
	 * A kind signed in anew or signed out: the hits shown came from the connection that
	 * stood before, perhaps another server or account, whose ids the new one does not know;
	 * "Hinzufügen" on one put a track into the playlist that failed when it played.
	 */
	private connectionChanged(kind: SourceKind, r: SourceTestResult | null): void {
		this.setStatus(kind, r);
		if (kind === this.kind) this.forgetSearch();
	}

	/** What the sign-in button needs: every field of the kind filled (LMS: the address). */
	canConnect(kind: SourceKind): boolean {
		return !this.busy && this.entered(kind);
	}

	private async action(kind: SourceKind, run: () => Promise<void>): Promise<void> {
		if (this.busy) return;
		this.errors[kind] = null;
		this.busy = true;
		try {
			await run();
		} finally {
			this.busy = false;
		}
	}

	/** Whether the kind's form holds entries that have not been kept yet (a kept password is cleared). */
	private entered(kind: SourceKind): boolean {
		if (kind === 'lms') return this.lms.url.trim() !== '';
		if (kind !== 'subsonic' && kind !== 'jellyfin' && kind !== 'emby') return false;
		const c = kind === 'subsonic' ? this.subsonic : this.jellyfin;
		if (c.url.trim() === '' || c.user.trim() === '') return false;
		if (c.password !== '') return true;
		// Jellyfin and Emby let an account go without a password, as a home server's often
		// does, and the server checks that: with the button waiting for a password, such an
		// account could never sign in. Subsonic signs every request with the password.
		return kind !== 'subsonic' && this.signedInAs[kind] !== formKey(c);
	}

	/**
	 * Tests the kept connection. Where none is kept yet but the form is filled, "not
	 * configured" would read as if the entries were ignored: the answer says to keep them first.
	 */
	test(): Promise<void> {
		const kind = this.kind;
		return this.action(kind, async () => {
			try {
				this.setStatus(kind, await invoke<SourceTestResult>('source_test', { kind }));
			} catch (e) {
				const text = errorText(e);
				const unsaved = notConfigured(text) && this.entered(kind);
				const button = kind === 'subsonic' || kind === 'lms' ? 'Verbinden' : 'Anmelden';
				this.setStatus(
					kind,
					{
						ok: false,
						message: unsaved ? translate('Noch nicht gespeichert — erst „{button}“ wählen; „Test“ prüft die gespeicherte Verbindung.', { button: translate(button) }) : text
					},
					!notConfigured(text)
				);
			}
		});
	}

	/** Subsonic, Jellyfin or Emby: the server checks the account before it is kept. */
	connect(kind: 'subsonic' | 'jellyfin' | 'emby'): Promise<void> {
		if (!this.canConnect(kind)) return Promise.resolve();
		const form = kind === 'subsonic' ? this.subsonic : this.jellyfin;
		const args = { baseUrl: form.url.trim(), username: form.user.trim(), password: form.password };
		return this.action(kind, async () => {
			try {
				this.connectionChanged(kind, await invoke<SourceTestResult>(`configure_${kind}`, args));
				form.password = '';
				this.signedInAs[kind] = formKey(form);
			} catch (e) {
				this.errors[kind] = errorText(e);
			}
		});
	}

	connectLms(): Promise<void> {
		if (!this.canConnect('lms')) return Promise.resolve();
		const user = this.lms.user.trim();
		const password = this.lms.password;
		const args = { baseUrl: this.lms.url.trim(), username: user === '' ? null : user, password: password === '' ? null : password };
		return this.action('lms', async () => {
			try {
				this.connectionChanged('lms', await invoke<SourceTestResult>('configure_lms', args));
				this.lms.password = '';
			} catch (e) {
				this.errors.lms = errorText(e);
			}
		});
	}

	async disconnect(kind: SourceKind): Promise<void> {
		// One form action at a time: asked during a search or test, the confirmed sign-out
		// was dropped without a word and the server stayed signed in.
		if (this.busy) return;
		if (!(await confirm(translate('Quelle „{name}" abmelden?', { name: kind }), { title: 'Quelle abmelden', confirmLabel: 'Abmelden' }))) return;
		await this.action(kind, async () => {
			try {
				await invoke('source_disconnect', { kind });
				this.connectionChanged(kind, null);
				delete this.signedInAs[kind];
			} catch (e) {
				this.errors[kind] = errorText(e);
			}
		});
	}

	/** Asks for a PIN, opens the link page and waits for the user's confirmation there. */
	requestPlexPin(): Promise<void> {
		return this.action('plex', async () => {
			try {
				const pin = await invoke<{ id: number; code: string }>('configure_plex_request_pin');
				this.plexPin = { id: pin.id, code: pin.code };
				await opener.openUrl(plexLinkUrl(pin.code));
			} catch (e) {
				this.errors.plex = errorText(e);
				return;
			}
			this.plexWaiting = true;
			// Timed by the steady clock: a wall clock set back meanwhile kept the polls going
			// for as long again.
			const started = performance.now();
			if (this.plexTimer !== null) clearTimeout(this.plexTimer);
			const wait = ++this.plexWait;
			this.plexTimer = setTimeout(() => void this.pollPlex(started, wait), 0);
		});
	}

	private async pollPlex(started: number, wait: number): Promise<void> {
		const current = () => this.alive && wait === this.plexWait;
		if (!current()) return;
		this.plexTimer = null;
		const pin = this.plexPin;
		if (!pin || performance.now() - started > PLEX_WAIT_MS) {
			this.plexWaiting = false;
			return;
		}
		let token: string | null = null;
		try {
			token = await invoke<string | null>('configure_plex_poll_pin', { pinId: pin.id });
		} catch {
			// retried until the time is up
		}
		if (!current()) return;
		if (token) {
			try {
				const r = await invoke<SourceTestResult>('configure_plex_finalize', { authToken: token });
				if (!current()) return;
				if (this.errors.plex === this.plexFailure) this.errors.plex = null;
				this.plexFailure = null;
				this.connectionChanged('plex', r);
				this.plexWaiting = false;
				this.plexPin = null;
				return;
			} catch (e) {
				// Retried like a pending PIN, but said: an account that owns no server (it
				// only uses one shared with it) otherwise waited five minutes for nothing.
				if (!current()) return;
				this.plexFailure = errorText(e);
				this.errors.plex = this.plexFailure;
			}
		}
		if (current()) this.plexTimer = setTimeout(() => void this.pollPlex(started, wait), PLEX_POLL_MS);
	}

	search(): Promise<void> {
		const query = this.query.trim();
		const kind = this.kind;
		if (query === '' || this.busy) return Promise.resolve();
		const mine = ++this.searchToken;
		return this.action(kind, async () => {
			try {
				const hits = (await invoke<SourceTrack[]>('source_search', { kind, query, limit: SEARCH_LIMIT })) ?? [];
				if (mine !== this.searchToken) return;
				this.results = hits;
				this.lastQuery = query;
			} catch (e) {
				if (mine !== this.searchToken) return;
				this.errors[kind] = errorText(e);
				this.results = [];
			}
		});
	}

	async add(hit: SourceTrack): Promise<void> {
		const kind = this.kind;
		// A hit added after one that failed is no failure: the old text read as if it were.
		this.errors[kind] = null;
		try {
			const url = await invoke<string>('source_stream_url', { kind, trackId: hit.id });
			const track: Track = { ...placeholderTrack(url), title: hit.title ?? null, artist: hit.artist ?? null, album: hit.album ?? null, duration: hit.duration ?? null };
			this.playlist.addTrack(track);
		} catch (e) {
			this.errors[kind] = translate('Add fehlgeschlagen: {error}', { error: translateBackend(errorText(e)) });
		}
	}
}
