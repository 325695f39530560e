// The settings of outside services: the AI provider and its key, the ListenBrainz and
// Last.fm accounts, and the servers of this computer with the once-shown token.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, settle, type FakeBridge } from '$lib/testing/fakeBridge';

// eslint-disable-next-line @typescript-eslint/no-explicit-any
const g = globalThis as any;

let bridge: FakeBridge;
/** Shell operations (the opener) the page asked for. */
let ops: { op: string; args: Record<string, unknown> }[];

beforeEach(() => {
	bridge = installFakeBridge();
	ops = [];
	const call = g.webkit.messageHandlers.ipc.postMessage;
	g.webkit.messageHandlers.ipc.postMessage = async (msg: { op?: string; args: Record<string, unknown> }) => {
		if (!msg.op) return call(msg);
		ops.push({ op: msg.op, args: msg.args });
		return { ok: true, value: null };
	};
	bridge.on('save_setting', () => null);
	vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
	bridge.uninstall();
	vi.restoreAllMocks();
});

/** A promise the test resolves or rejects by hand, to answer calls out of order. */
function deferred<T>() {
	let resolve!: (v: T) => void;
	let reject!: (e: unknown) => void;
	const promise = new Promise<T>((res, rej) => {
		resolve = res;
		reject = rej;
	});
	return { promise, resolve, reject };
}

const toastTexts = async () => {
	const { toasts } = await import('./toast');
	const { get } = await import('svelte/store');
	return get(toasts).map((t) => t.message);
};

describe('AI settings', () => {
	const settings = (values: Record<string, string | null>) => bridge.on('get_setting', (a) => values[String(a.key)] ?? null);

	it.each([
		['missing values take the defaults', {}, true, ['anthropic', 'claude-sonnet-5', 'http://127.0.0.1:11434', 'qwen2.5']],
		['blank values take the defaults', { 'ai.provider': '', 'ai.anthropic_model': ' ', 'ai.ollama_url': '', 'ai.ollama_model': '' }, false, ['anthropic', 'claude-sonnet-5', 'http://127.0.0.1:11434', 'qwen2.5']],
		['stored values stand', { 'ai.provider': 'ollama', 'ai.anthropic_model': 'm1', 'ai.ollama_url': 'http://box:1', 'ai.ollama_model': 'llama3.1' }, true, ['ollama', 'm1', 'http://box:1', 'llama3.1']]
	])('loading: %s', async (_name, values, hasKey, expected) => {
		settings(values);
		bridge.on('ai_has_anthropic_key', () => hasKey);
		const { AiSettings } = await import('./aiSettings.svelte');
		const ai = new AiSettings();
		await ai.load();
		expect([ai.provider, ai.anthropicModel, ai.ollamaUrl, ai.ollamaModel]).toEqual(expected);
		expect(ai.hasAnthropicKey).toBe(hasKey);
		expect(bridge.calls.map((c) => (c.cmd === 'get_setting' ? c.args.key : c.cmd))).toEqual(['ai.provider', 'ai_has_anthropic_key', 'ai.anthropic_model', 'ai.ollama_url', 'ai.ollama_model']);
	});

	it('a failed load keeps the defaults and says so in the console', async () => {
		settings({ 'ai.provider': 'ollama' });
		bridge.on('ai_has_anthropic_key', () => {
			throw 'Failed to read key: locked';
		});
		const { AiSettings } = await import('./aiSettings.svelte');
		const ai = new AiSettings();
		await ai.load();
		expect([ai.provider, ai.hasAnthropicKey, ai.anthropicModel]).toEqual(['ollama', false, 'claude-sonnet-5']);
		expect(console.error).toHaveBeenCalledWith('Failed to load AI settings:', 'Failed to read key: locked');
	});

	it.each([
		['empty input sends nothing', '', null],
		['blank input sends nothing', '  \n\t', null],
		['a pasted key goes out trimmed', '  sk-ant-abc123\r\n', 'sk-ant-abc123']
	])('key commit: %s', async (_name, typed, sent) => {
		bridge.on('ai_set_anthropic_key', () => null);
		const { AiSettings } = await import('./aiSettings.svelte');
		const ai = new AiSettings();
		ai.keyInput = typed;
		await ai.commitKey();
		expect(bridge.callsOf('ai_set_anthropic_key')).toEqual(sent === null ? [] : [{ apiKey: sent }]);
		expect(ai.hasAnthropicKey).toBe(sent !== null);
		if (sent !== null) expect(ai.keyInput).toBe('');
	});

	it('a refused key shows the error, keeps no copy and leaves the key unset; removing shows the input again', async () => {
		bridge.on('ai_set_anthropic_key', () => {
			throw 'Secret Service not available';
		});
		bridge.on('ai_clear_anthropic_key', () => null);
		const { AiSettings } = await import('./aiSettings.svelte');
		const ai = new AiSettings();
		ai.keyInput = 'sk-ant-x';
		await ai.commitKey();
		expect([ai.hasAnthropicKey, ai.keyInput, ai.keyError]).toEqual([false, '', 'Secret Service not available']);

		bridge.on('ai_set_anthropic_key', () => null);
		ai.keyInput = 'sk-ant-y';
		await ai.commitKey();
		expect([ai.hasAnthropicKey, ai.keyError]).toEqual([true, '']);
		await ai.clearKey();
		expect(ai.hasAnthropicKey).toBe(false);
		// nothing ever asks for the key itself
		expect(bridge.calls.map((c) => c.cmd).filter((c) => /key/.test(c))).toEqual(['ai_set_anthropic_key', 'ai_set_anthropic_key', 'ai_clear_anthropic_key']);
	});

	it('switching the provider writes only the provider; other fields write their own key', async () => {
		const { AiSettings } = await import('./aiSettings.svelte');
		const ai = new AiSettings();
		await ai.setProvider('ollama');
		expect(ai.provider).toBe('ollama');
		expect(bridge.callsOf('save_setting')).toEqual([{ key: 'ai.provider', value: 'ollama' }]);
		await ai.setOllamaUrl('http://127.0.0.1:9999');
		await ai.setOllamaModel('llama3.1');
		await ai.setAnthropicModel('claude-x');
		expect(bridge.callsOf('save_setting').slice(1).map((a) => a.key)).toEqual(['ai.ollama_url', 'ai.ollama_model', 'ai.anthropic_model']);
	});

	it('a failed write is only logged', async () => {
		bridge.on('save_setting', () => {
			throw 'disk full';
		});
		const { AiSettings } = await import('./aiSettings.svelte');
		const ai = new AiSettings();
		await ai.setProvider('ollama');
		expect(console.error).toHaveBeenCalledWith('save AI setting:', 'disk full');
		expect(await toastTexts()).toEqual([]);
	});

	it('the connection test shows "… teste", then the latest answer or error only', async () => {
		const answers = [deferred<string>(), deferred<string>()];
		let n = 0;
		bridge.on('ai_test_connection', () => answers[n++].promise);
		const { AiSettings } = await import('./aiSettings.svelte');
		const ai = new AiSettings();
		const first = ai.test();
		await settle();
		expect(ai.testMessage).toBe('… teste');
		const second = ai.test();
		await settle();
		answers[1].reject('Kein Anthropic-API-Key hinterlegt — bitte in den Einstellungen unter „KI" eintragen.');
		await second;
		answers[0].resolve('Anthropic erreichbar ✓');
		await first;
		expect(ai.testMessage).toBe('Kein Anthropic-API-Key hinterlegt — bitte in den Einstellungen unter „KI" eintragen.');
	});
});

describe('ListenBrainz', () => {
	it.each([
		['not configured', () => false, () => 'alice', 'unknown', null, false],
		['a valid token', () => true, () => 'alice', 'connected', 'alice', true],
		['a rejected token', () => true, () => Promise.reject('Token ungültig'), 'invalid', null, true],
		['a failed question still validates', () => Promise.reject('boom'), () => 'bob', 'connected', 'bob', true]
	] as [string, () => unknown, () => unknown, string, string | null, boolean][])('refresh with %s', async (_name, configured, validate, state, user, validated) => {
		bridge.on('listenbrainz_is_configured', configured);
		bridge.on('listenbrainz_validate', validate);
		bridge.on('listenbrainz_get_queue_size', () => 3);
		const { ListenBrainzSettings } = await import('./scrobbleSettings.svelte');
		const lb = new ListenBrainzSettings();
		await lb.refresh();
		expect([lb.state, lb.user, lb.queue]).toEqual([state, user, 3]);
		expect(bridge.callsOf('listenbrainz_validate').length).toBe(validated ? 1 : 0);
	});

	it('shows "checking" while validating and drops a refresh overtaken by a later one', async () => {
		const slow = deferred<string>();
		const answers = [() => slow.promise, () => 'new-user'];
		let n = 0;
		bridge.on('listenbrainz_is_configured', () => true);
		bridge.on('listenbrainz_validate', () => answers[n++]());
		bridge.on('listenbrainz_get_queue_size', () => 0);
		const { ListenBrainzSettings } = await import('./scrobbleSettings.svelte');
		const lb = new ListenBrainzSettings();
		const first = lb.refresh();
		await settle();
		expect(lb.state).toBe('checking');
		await lb.refresh();
		slow.resolve('old-user');
		await first;
		expect([lb.state, lb.user]).toEqual(['connected', 'new-user']);
	});

	it('saves the trimmed token with no user name, clears the input and checks again', async () => {
		bridge.on('listenbrainz_configure', () => null);
		bridge.on('listenbrainz_is_configured', () => true);
		bridge.on('listenbrainz_validate', () => 'alice');
		bridge.on('listenbrainz_get_queue_size', () => 0);
		const { ListenBrainzSettings } = await import('./scrobbleSettings.svelte');
		const lb = new ListenBrainzSettings();
		lb.formOpen = true;
		lb.token = '  0123456789abcdef \n';
		await lb.save();
		expect(bridge.callsOf('listenbrainz_configure')).toEqual([{ token: '0123456789abcdef', username: null }]);
		expect([lb.formOpen, lb.token, lb.state, lb.user]).toEqual([false, '', 'connected', 'alice']);
	});

	it('a failed save or disconnect logs and shows the error notice', async () => {
		bridge.on('listenbrainz_configure', () => {
			throw 'Failed to store token: no keyring';
		});
		const { ListenBrainzSettings } = await import('./scrobbleSettings.svelte');
		const lb = new ListenBrainzSettings();
		lb.token = 'tok';
		await lb.save();
		await lb.disconnect();
		expect(vi.mocked(console.error).mock.calls.map((c) => c[0])).toEqual(['LB configure failed:', 'LB disconnect failed:']);
		expect(await toastTexts()).toEqual(['ListenBrainz: Failed to store token: no keyring', 'ListenBrainz: Failed to store token: no keyring']);
	});

	it('disconnecting clears the token, switches scrobbling off and returns to unknown', async () => {
		bridge.on('listenbrainz_configure', () => null);
		bridge.on('listenbrainz_set_enabled', () => null);
		const { ListenBrainzSettings } = await import('./scrobbleSettings.svelte');
		const lb = new ListenBrainzSettings();
		lb.state = 'connected';
		lb.user = 'alice';
		await lb.disconnect();
		expect(bridge.calls.map((c) => [c.cmd, c.args])).toEqual([
			['listenbrainz_configure', { token: '', username: null }],
			['listenbrainz_set_enabled', { enabled: false }]
		]);
		expect([lb.state, lb.user]).toEqual(['unknown', null]);
	});
});

describe('Last.fm', () => {
	const status = (connected: boolean) => ({ api_key: 'k', username: connected ? 'lfm-user' : null, connected, enabled: connected });

	it('signs in: trimmed key and secret once, the approval page opened, inputs emptied; completing connects', async () => {
		let connected = false;
		bridge.on('lastfm_get_status', () => status(connected));
		bridge.on('lastfm_auth_start', () => 'https://www.last.fm/api/auth/?api_key=k&token=t1');
		bridge.on('lastfm_auth_complete', () => {
			connected = true;
			return null;
		});
		const { LastfmSettings, LASTFM_APPROVE_NOTE } = await import('./scrobbleSettings.svelte');
		const lfm = new LastfmSettings();
		await lfm.refresh();
		// the stored key is not put back into the input
		expect([lfm.connected, lfm.key]).toEqual([false, '']);
		lfm.openForm();
		lfm.key = ' k \n';
		lfm.secret = '\tsecret ';
		await lfm.signIn();
		expect(bridge.callsOf('lastfm_auth_start')).toEqual([{ apiKey: 'k', apiSecret: 'secret' }]);
		expect(ops).toEqual([{ op: 'opener:open_url', args: { url: 'https://www.last.fm/api/auth/?api_key=k&token=t1' } }]);
		expect([lfm.formOpen, lfm.awaiting, lfm.busy, lfm.key, lfm.secret, lfm.message]).toEqual([false, true, false, '', '', { key: LASTFM_APPROVE_NOTE }]);
		await lfm.complete();
		expect([lfm.awaiting, lfm.message, lfm.connected, lfm.status?.username]).toEqual([false, null, true, 'lfm-user']);
	});

	it('a refused approval keeps waiting with the reason; cancelling and signing in again starts anew', async () => {
		bridge.on('lastfm_get_status', () => status(false));
		let n = 0;
		bridge.on('lastfm_auth_start', () => `https://www.last.fm/api/auth/?token=t${++n}`);
		bridge.on('lastfm_auth_complete', () => {
			throw 'Last.fm-Fehler 14: Unauthorized Token';
		});
		const { LastfmSettings } = await import('./scrobbleSettings.svelte');
		const lfm = new LastfmSettings();
		lfm.key = 'k';
		lfm.secret = 's';
		await lfm.signIn();
		await lfm.complete();
		expect([lfm.awaiting, lfm.message]).toEqual([true, { key: 'Anmeldung fehlgeschlagen: {error}', error: 'Last.fm-Fehler 14: Unauthorized Token' }]);
		lfm.cancelWaiting();
		expect([lfm.awaiting, lfm.message]).toEqual([false, null]);
		lfm.openForm();
		lfm.key = 'k';
		lfm.secret = 's';
		await lfm.signIn();
		expect(ops.map((o) => o.args.url)).toEqual(['https://www.last.fm/api/auth/?token=t1', 'https://www.last.fm/api/auth/?token=t2']);
		expect(lfm.awaiting).toBe(true);
	});

	it('blank inputs send nothing; a failed start closes the form with the error', async () => {
		bridge.on('lastfm_auth_start', () => {
			throw 'API-Key und Shared Secret werden benötigt';
		});
		const { LastfmSettings } = await import('./scrobbleSettings.svelte');
		const lfm = new LastfmSettings();
		lfm.openForm();
		lfm.key = 'k';
		lfm.secret = '   ';
		await lfm.signIn();
		expect(bridge.callsOf('lastfm_auth_start')).toEqual([]);
		lfm.secret = 's';
		await lfm.signIn();
		expect([lfm.formOpen, lfm.awaiting, lfm.busy, lfm.message]).toEqual([false, false, false, { key: 'Fehler: {error}', error: 'API-Key und Shared Secret werden benötigt' }]);
		expect(ops).toEqual([]);
	});

	it('signing out refreshes; a failure is logged and noticed', async () => {
		let connected = true;
		bridge.on('lastfm_get_status', () => status(connected));
		bridge.on('lastfm_logout', () => {
			throw 'HTTP error: timeout';
		});
		const { LastfmSettings } = await import('./scrobbleSettings.svelte');
		const lfm = new LastfmSettings();
		await lfm.refresh();
		await lfm.logout();
		expect(lfm.connected).toBe(true);
		expect(console.error).toHaveBeenCalledWith('Last.fm logout failed:', 'HTTP error: timeout');
		expect(await toastTexts()).toEqual(['Last.fm: HTTP error: timeout']);
		bridge.on('lastfm_logout', () => {
			connected = false;
			return null;
		});
		await lfm.logout();
		expect(lfm.connected).toBe(false);
	});
});
