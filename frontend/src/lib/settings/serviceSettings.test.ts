// The settings of outside services: the AI provider and its key, the ListenBrainz and
// Last.fm accounts, and the servers of this computer with the once-shown token.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, settle, type FakeBridge } from '$lib/shared/testing/fakeBridge';
import type { AiSettings as AiSettingsType } from './aiSettings.svelte';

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
	const { toasts } = await import('../shared/toast');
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

	it('what is set while the stored values are still being read stays, and the reads go on for the other fields', async () => {
		const held = new Map<string, (v: unknown) => void>();
		bridge.on('get_setting', (a) => new Promise((r) => held.set(String(a.key), r)));
		bridge.on('ai_has_anthropic_key', () => new Promise((r) => held.set('key', r)));
		bridge.on('ai_set_anthropic_key', () => null);
		const { AiSettings } = await import('./aiSettings.svelte');
		const ai = new AiSettings();
		const loading = ai.load();
		await vi.waitFor(() => expect(held.has('ai.provider')).toBe(true));
		// chosen and typed before the store answered
		await ai.setProvider('ollama');
		await ai.setOllamaUrl('http://box:11434');
		ai.keyInput = 'sk-ant-new';
		await ai.commitKey();
		for (const [key, stored] of [
			['ai.provider', 'anthropic'],
			['key', false],
			['ai.anthropic_model', 'm1'],
			['ai.ollama_url', 'http://old:1'],
			['ai.ollama_model', 'llama3.1']
		] as const) {
			await vi.waitFor(() => expect(held.has(key)).toBe(true));
			held.get(key)!(stored);
		}
		await loading;
		expect([ai.provider, ai.hasAnthropicKey, ai.anthropicModel, ai.ollamaUrl, ai.ollamaModel]).toEqual(['ollama', true, 'm1', 'http://box:11434', 'llama3.1']);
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

	it.each([
		['the plain copy went', false, false],
		['the key is still stored', true, true]
	])('a failed removal shows the error and what is stored now: %s', async (_name, stillStored, shown) => {
		bridge.on('ai_clear_anthropic_key', () => {
			throw 'keychain unavailable: no session bus';
		});
		bridge.on('ai_has_anthropic_key', () => stillStored);
		const { AiSettings } = await import('./aiSettings.svelte');
		const ai = new AiSettings();
		ai.hasAnthropicKey = true;
		await ai.clearKey();
		expect([ai.hasAnthropicKey, ai.keyError]).toEqual([shown, 'keychain unavailable: no session bus']);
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

	it.each([
		['blanks pasted around a value are not stored', '  http://10.0.0.5:11434 \t', 'http://10.0.0.5:11434', 'http://10.0.0.5:11434', ' qwen2.5 ', 'qwen2.5', 'qwen2.5', ' claude-x\t', 'claude-x', 'claude-x'],
		['a cleared field shows the default now in force', '', '', 'http://127.0.0.1:11434', ' ', '', 'qwen2.5', '\t', '', 'claude-sonnet-5']
	])('text fields: %s', async (_name, url, urlStored, urlShown, model, modelStored, modelShown, claude, claudeStored, claudeShown) => {
		const { AiSettings } = await import('./aiSettings.svelte');
		const ai = new AiSettings();
		await ai.setOllamaUrl(url);
		await ai.setOllamaModel(model);
		await ai.setAnthropicModel(claude);
		expect(bridge.callsOf('save_setting')).toEqual([
			{ key: 'ai.ollama_url', value: urlStored },
			{ key: 'ai.ollama_model', value: modelStored },
			{ key: 'ai.anthropic_model', value: claudeStored }
		]);
		expect([ai.ollamaUrl, ai.ollamaModel, ai.anthropicModel]).toEqual([urlShown, modelShown, claudeShown]);
	});

	it.each([
		['the provider', { 'ai.provider': 'anthropic' }, (ai: AiSettingsType) => ai.setProvider('ollama'), (ai: AiSettingsType) => ai.provider, 'anthropic'],
		['the address', { 'ai.ollama_url': 'http://box:11434' }, (ai: AiSettingsType) => ai.setOllamaUrl('http://127.0.0.1:9999'), (ai: AiSettingsType) => ai.ollamaUrl, 'http://box:11434'],
		['a model never stored', {}, (ai: AiSettingsType) => ai.setOllamaModel('llama3.1'), (ai: AiSettingsType) => ai.ollamaModel, 'qwen2.5']
	])('a refused write puts %s back to what is stored and says why', async (_name, stored: Record<string, string>, change, shown, back) => {
		bridge.on('get_setting', (a) => stored[String(a.key)] ?? null);
		bridge.on('save_setting', () => {
			throw 'disk full';
		});
		const { AiSettings } = await import('./aiSettings.svelte');
		const ai = new AiSettings();
		await change(ai);
		expect(shown(ai)).toBe(back);
		expect(console.error).toHaveBeenCalledWith(expect.stringMatching(/^Failed to save ai\./), 'disk full');
		expect(await toastTexts()).toEqual(['Einstellung konnte nicht gespeichert werden: disk full']);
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

	it.each([
		['an address', 'save_setting', (ai: AiSettingsType) => ai.setOllamaUrl('http://box:11434')],
		['a key', 'ai_set_anthropic_key', (ai: AiSettingsType) => ((ai.keyInput = 'sk-ant-new'), ai.commitKey())],
		['a removed key', 'ai_clear_anthropic_key', (ai: AiSettingsType) => ai.clearKey()]
	])('a test asked while %s is still being written runs after the write, failed or not', async (_name, command, change) => {
		const write = deferred<null>();
		bridge.on(command, () => write.promise);
		bridge.on('ai_test_connection', () => 'Ollama erreichbar ✓');
		const { AiSettings } = await import('./aiSettings.svelte');
		const ai = new AiSettings();
		const changed = change(ai);
		const tested = ai.test();
		await settle();
		expect(bridge.callsOf('ai_test_connection')).toEqual([]);
		expect(ai.testMessage).toBe('… teste');
		write.reject('disk full');
		await changed;
		await tested;
		expect(bridge.callsOf('ai_test_connection')).toHaveLength(1);
		expect(ai.testMessage).toBe('Ollama erreichbar ✓');
	});

	it.each([
		['the provider', (ai: AiSettingsType) => ai.setProvider('ollama')],
		['the address', (ai: AiSettingsType) => ai.setOllamaUrl('http://127.0.0.1:9')],
		['the model', (ai: AiSettingsType) => ai.setAnthropicModel('claude-x')],
		['the key', (ai: AiSettingsType) => ai.clearKey()]
	])('changing %s drops the shown answer and the one still on its way', async (_name, change) => {
		bridge.on('ai_clear_anthropic_key', () => null);
		const answers = [deferred<string>(), deferred<string>()];
		let n = 0;
		bridge.on('ai_test_connection', () => answers[n++].promise);
		const { AiSettings } = await import('./aiSettings.svelte');
		const ai = new AiSettings();
		const done = ai.test();
		answers[0].reject('Ollama-Anfrage fehlgeschlagen (http://127.0.0.1:11434/api/chat): Connection refused');
		await done;
		await change(ai);
		expect(ai.testMessage).toBe('');
		const running = ai.test();
		await settle();
		await change(ai);
		answers[1].resolve('Anthropic erreichbar ✓');
		await running;
		expect(ai.testMessage).toBe('');
	});
});

describe('ListenBrainz', () => {
	it.each([
		['not configured', () => false, () => 'alice', 'unknown', null, false],
		['a valid token', () => true, () => 'alice', 'connected', 'alice', true],
		['a rejected token', () => true, () => Promise.reject('Token ungültig'), 'invalid', null, true],
		['no connection', () => true, () => Promise.reject('HTTP-Fehler: Could not resolve host: api.listenbrainz.org'), 'offline', null, true],
		['no HTTP client', () => true, () => Promise.reject('HTTP-Client: out of memory'), 'offline', null, true],
		['a refusal of the service', () => true, () => Promise.reject('HTTP 401 Unauthorized'), 'invalid', null, true],
		// an outage or a portal's page in between says nothing of the token
		['a failing service', () => true, () => Promise.reject('HTTP 503 Service Unavailable'), 'offline', null, true],
		['the rate limit', () => true, () => Promise.reject('HTTP 429 Too Many Requests'), 'offline', null, true],
		['an address with no service behind it', () => true, () => Promise.reject('HTTP 404 Not Found'), 'offline', null, true],
		['a page that is not the service', () => true, () => Promise.reject('Antwort kaputt: syntax error while parsing value'), 'offline', null, true],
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
		expect(await toastTexts()).toEqual(['ListenBrainz: Failed to store token: no keyring']);
		const { dismissToast, toasts } = await import('../shared/toast');
		const { get } = await import('svelte/store');
		for (const t of get(toasts)) dismissToast(t.id);
		await lb.disconnect();
		expect(vi.mocked(console.error).mock.calls.map((c) => c[0])).toEqual(['LB configure failed:', 'LB disconnect failed:']);
		expect(await toastTexts()).toEqual(['ListenBrainz: Failed to store token: no keyring']);
	});

	// A revoked token goes on being used for every play: the account must be removable
	// whatever the check said, also without a connection to check it.
	it.each([
		['a rejected token', () => Promise.reject('Token ungültig')],
		['no connection', () => Promise.reject('HTTP-Fehler: Could not resolve host: api.listenbrainz.org')]
	])('%s can be disconnected', async (_name, validate) => {
		bridge.on('listenbrainz_is_configured', () => true);
		bridge.on('listenbrainz_validate', validate);
		bridge.on('listenbrainz_get_queue_size', () => 0);
		bridge.on('listenbrainz_configure', () => null);
		bridge.on('listenbrainz_set_enabled', () => null);
		const { ListenBrainzSettings } = await import('./scrobbleSettings.svelte');
		const lb = new ListenBrainzSettings();
		expect(lb.hasToken).toBe(false);
		await lb.refresh();
		expect(lb.hasToken).toBe(true);
		await lb.disconnect();
		expect(bridge.callsOf('listenbrainz_configure')).toEqual([{ token: '', username: null }]);
		expect([lb.state, lb.hasToken]).toEqual(['unknown', false]);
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
	/** Last.fm as the back end speaks it: one approval address, and connected once completed. */
	const answerSignIn = () => {
		let connected = false;
		bridge.on('lastfm_get_status', () => status(connected));
		bridge.on('lastfm_auth_start', () => 'https://www.last.fm/api/auth/?api_key=k&token=t1');
		bridge.on('lastfm_auth_complete', () => {
			connected = true;
			return null;
		});
	};

	it('signs in: trimmed key and secret once, the approval page opened, inputs emptied; completing connects', async () => {
		answerSignIn();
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

	it('a browser that does not open leaves the sign-in waiting with the address to open by hand', async () => {
		answerSignIn();
		const post = g.webkit.messageHandlers.ipc.postMessage;
		g.webkit.messageHandlers.ipc.postMessage = async (msg: { op?: string }) => (msg.op ? { ok: false, error: 'xdg-open: no handler for https' } : post(msg));
		const { LastfmSettings, LASTFM_OPEN_BY_HAND } = await import('./scrobbleSettings.svelte');
		const lfm = new LastfmSettings();
		lfm.openForm();
		lfm.key = 'k';
		lfm.secret = 's';
		await lfm.signIn();
		expect([lfm.formOpen, lfm.awaiting, lfm.busy, lfm.message]).toEqual([
			false,
			true,
			false,
			{ key: LASTFM_OPEN_BY_HAND, url: 'https://www.last.fm/api/auth/?api_key=k&token=t1' }
		]);
		const { lang, translate } = await import('../shared/i18n');
		lang.set('en');
		try {
			expect(translate(LASTFM_OPEN_BY_HAND, { url: 'U' })).toBe('The browser could not be opened: open U in a browser, confirm “Allow access”, then “Complete sign-in”.');
		} finally {
			lang.set('de');
		}
		// approved by hand, the sign-in completes
		await lfm.complete();
		expect([lfm.awaiting, lfm.connected]).toEqual([false, true]);
	});

	it('„Abbrechen" while „Anmelden" waits: the approval address arriving later opens no browser', async () => {
		bridge.on('lastfm_get_status', () => status(false));
		let release: () => void = () => {};
		bridge.on('lastfm_auth_start', async () => {
			await new Promise<void>((r) => (release = r));
			return 'https://www.last.fm/api/auth/?token=t1';
		});
		const { LastfmSettings } = await import('./scrobbleSettings.svelte');
		const lfm = new LastfmSettings();
		lfm.openForm();
		lfm.key = 'k';
		lfm.secret = 's';
		const signing = lfm.signIn();
		await settle();
		lfm.closeForm();
		release();
		await signing;
		expect(ops).toEqual([]);
		expect([lfm.formOpen, lfm.awaiting, lfm.busy, lfm.message]).toEqual([false, false, false, null]);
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

describe('network: playback targets', () => {
	it('searches the four kinds at once; a failing kind is only logged, the others are listed', async () => {
		bridge.on('discover_sonos', () => [{ id: 'uuid:RINCON_1', name: 'Küche', model: 'One' }]);
		bridge.on('discover_chromecast', () => {
			throw 'mdns: no daemon';
		});
		bridge.on('discover_dlna', () => [{ id: 'uuid:d1', name: 'TV', model: null }]);
		bridge.on('discover_airplay', () => []);
		const { NetworkSettings } = await import('./networkSettings.svelte');
		const net = new NetworkSettings();
		await net.search();
		expect(bridge.calls.map((c) => [c.cmd, c.args.timeoutSecs])).toEqual([
			['discover_sonos', 3],
			['discover_chromecast', 3],
			['discover_dlna', 3],
			['discover_airplay', 3]
		]);
		expect(net.sinks).toEqual([
			{ id: 'uuid:RINCON_1', name: 'Küche', type: 'Sonos', meta: 'One' },
			{ id: 'uuid:d1', name: 'TV', type: 'DLNA / UPnP', meta: '' }
		]);
		expect([net.searching, net.sinkError]).toEqual([false, null]);
		expect(console.error).toHaveBeenCalledWith('chromecast discovery:', 'mdns: no daemon');
	});

	it('an empty overall result says so; a new search starts empty', async () => {
		for (const c of ['discover_sonos', 'discover_chromecast', 'discover_dlna', 'discover_airplay']) bridge.on(c, () => []);
		const { NetworkSettings, NO_DEVICES } = await import('./networkSettings.svelte');
		const net = new NetworkSettings();
		net.sinks = [{ id: 'old', name: 'Old', type: 'AirPlay', meta: '' }];
		await net.search();
		expect([net.sinks, net.sinkError]).toEqual([[], NO_DEVICES]);
	});

	it.each([
		['Sonos', 'sonos'],
		['Chromecast', 'chromecast'],
		['DLNA / UPnP', 'dlna'],
		['AirPlay', 'airplay'],
		['Something', 'local']
	])('type %s drives the %s target', async (type, kind) => {
		const { sinkKind } = await import('./networkSettings.svelte');
		expect(sinkKind(type)).toBe(kind);
	});

	it('choosing a device makes it the target; choosing it again stops it there and returns to this computer', async () => {
		const { NetworkSettings } = await import('./networkSettings.svelte');
		const { createOutputRouter } = await import('../player/outputRouter');
		const { get } = await import('svelte/store');
		const router = createOutputRouter();
		for (const c of ['chromecast_status', 'chromecast_keepalive']) bridge.on(c, () => null);
		bridge.on('chromecast_stop', () => {
			throw 'gone';
		});
		const net = new NetworkSettings(router);
		const cast = { id: 'cc-1', name: 'Wohnzimmer', type: 'Chromecast' as const, meta: '' };
		await net.choose(cast);
		expect(get(router.activeSink)).toEqual({ kind: 'chromecast', deviceId: 'cc-1', name: 'Wohnzimmer' });
		expect(net.selectedId()).toBe('cc-1');
		await net.choose(cast);
		await settle();
		expect(bridge.callsOf('chromecast_stop')).toEqual([{ deviceId: 'cc-1' }]);
		expect(get(router.activeSink).kind).toBe('local');
		expect(net.selectedId()).toBe(null);
	});

	it('a Sonos speaker listed also as a DLNA renderer (one id, two rows) is chosen per row', async () => {
		const { NetworkSettings } = await import('./networkSettings.svelte');
		const { createOutputRouter } = await import('../player/outputRouter');
		const { get } = await import('svelte/store');
		const router = createOutputRouter();
		for (const c of ['sonos_status', 'dlna_status', 'sonos_stop', 'dlna_stop']) bridge.on(c, () => null);
		const net = new NetworkSettings(router);
		const asSonos = { id: 'RINCON_1', name: 'Küche', type: 'Sonos' as const, meta: 'One' };
		const asDlna = { id: 'RINCON_1', name: 'Küche', type: 'DLNA / UPnP' as const, meta: 'Sonos One' };
		await net.choose(asSonos);
		expect([net.isSelected(asSonos), net.isSelected(asDlna)]).toEqual([true, false]);
		// the other row is another target, not the active one again
		await net.choose(asDlna);
		await settle();
		expect(get(router.activeSink)).toEqual({ kind: 'dlna', deviceId: 'RINCON_1', name: 'Küche' });
		expect(bridge.callsOf('sonos_stop')).toEqual([{ deviceId: 'RINCON_1' }]);
		expect([net.isSelected(asSonos), net.isSelected(asDlna)]).toEqual([false, true]);
		await net.choose(asDlna);
		expect(get(router.activeSink).kind).toBe('local');
	});
});

describe('network: servers', () => {
	const view = (enabled: boolean, token_set: boolean) => ({ enabled, token_set, api_url: enabled ? 'https://10.0.0.2:8443/api/v1' : '', ws_url: '', tls_fingerprint: 'AB:CD' });
	const config = (over: Record<string, unknown> = {}) => ({ enabled: true, username: 'me', password: '', allow_anonymous: false, password_set: true, ...over });

	function servers(state: { remote: boolean; tokenSet: boolean }) {
		bridge.on('remote_api_get_config', () => view(state.remote, state.tokenSet));
		bridge.on('subsonic_server_get_config', () => config());
		bridge.on('subsonic_server_info', () => ({ rest_url: 'http://10.0.0.2:4533/rest', last_access: null }));
	}

	it('enabling shows the new token once; a panel made afresh shows only "stored"', async () => {
		const state = { remote: false, tokenSet: false };
		servers(state);
		bridge.on('remote_api_set_enabled', (a) => {
			state.remote = a.enabled === true;
			state.tokenSet = true;
			return a.enabled ? { enabled: true, token: 'tok-123', created_at: null } : { enabled: false, token: null, created_at: null };
		});
		const { NetworkSettings } = await import('./networkSettings.svelte');
		const first = new NetworkSettings();
		await first.load();
		await first.toggleRemoteApi();
		expect(bridge.callsOf('remote_api_set_enabled')).toEqual([{ enabled: true }]);
		expect([first.remoteApi?.enabled, first.shownToken, first.busy]).toEqual([true, 'tok-123', false]);
		expect(first.subsonicUrl).toBe('http://10.0.0.2:4533');

		const reopened = new NetworkSettings();
		await reopened.load();
		expect([reopened.remoteApi?.token_set, reopened.shownToken]).toEqual([true, null]);
		// nothing asked the back end for the token itself
		expect(bridge.calls.every((c) => !/token$/.test(c.cmd) || c.cmd === 'remote_api_regenerate_token')).toBe(true);

		await first.toggleRemoteApi();
		expect([first.remoteApi?.enabled, first.shownToken]).toEqual([false, null]);
	});

	it('regenerating shows the new token and reports it; failures become notices', async () => {
		servers({ remote: true, tokenSet: true });
		bridge.on('remote_api_regenerate_token', () => ({ enabled: true, token: 'fresh', created_at: '2026-01-01T00:00:00+00:00' }));
		const { NetworkSettings } = await import('./networkSettings.svelte');
		const net = new NetworkSettings();
		await net.load();
		await net.regenerateToken();
		expect(net.shownToken).toBe('fresh');
		bridge.on('remote_api_regenerate_token', () => {
			throw 'Failed to store token: locked';
		});
		bridge.on('remote_api_set_enabled', () => {
			throw 'Failed to store token: locked';
		});
		await net.regenerateToken();
		await net.toggleRemoteApi();
		expect(net.shownToken).toBe('fresh');
		expect(await toastTexts()).toEqual(['Neues Token erzeugt — das alte ist ungültig.', 'Token: Failed to store token: locked', 'Remote-API: Failed to store token: locked']);
	});

	it('the Subsonic password is never taken from an answer; saving sends what was typed, then empties it', async () => {
		servers({ remote: false, tokenSet: false });
		bridge.on('subsonic_server_get_config', () => config({ password: 'leaked' }));
		bridge.on('subsonic_server_set_config', () => null);
		const { NetworkSettings } = await import('./networkSettings.svelte');
		const net = new NetworkSettings();
		await net.load();
		expect(net.subsonic?.password).toBe('');
		await net.toggleSubsonic();
		net.subsonicForm.username = 'you';
		net.subsonicForm.password = 'typed-pw';
		await net.saveSubsonic();
		expect(bridge.callsOf('subsonic_server_set_config').map((a) => a.config)).toEqual([
			config({ enabled: false }),
			config({ username: 'you', password: 'typed-pw' })
		]);
		expect(net.subsonicForm.password).toBe('');
		expect(await toastTexts()).toEqual(['Subsonic-Zugangsdaten gespeichert.']);
	});

	it('credentials typed but not saved are neither sent by a server switch nor wiped by the reload after it', async () => {
		const state = { remote: false, tokenSet: true };
		servers(state);
		bridge.on('remote_api_set_enabled', (a) => {
			state.remote = a.enabled === true;
			return { enabled: state.remote, token: null, created_at: null };
		});
		const stored = { enabled: true, username: 'me' };
		bridge.on('subsonic_server_get_config', () => config(stored));
		bridge.on('subsonic_server_set_config', (a) => {
			const c = a.config as { enabled: boolean; username: string };
			Object.assign(stored, { enabled: c.enabled, username: c.username });
			return null;
		});
		const { NetworkSettings } = await import('./networkSettings.svelte');
		const net = new NetworkSettings();
		await net.load();
		expect(net.subsonicForm).toEqual({ username: 'me', password: '' });
		net.subsonicForm.username = 'new-name';
		net.subsonicForm.password = 'half-typed';

		await net.toggleRemoteApi();
		expect(net.subsonicForm).toEqual({ username: 'new-name', password: 'half-typed' });
		await net.toggleSubsonic();
		await net.toggleSubsonic();
		expect(bridge.callsOf('subsonic_server_set_config').map((a) => a.config)).toEqual([config({ enabled: false }), config({ enabled: true })]);
		expect(net.subsonicForm).toEqual({ username: 'new-name', password: 'half-typed' });

		await net.saveSubsonic();
		expect(bridge.callsOf('subsonic_server_set_config').at(-1)).toEqual({ config: config({ username: 'new-name', password: 'half-typed' }) });
		expect(net.subsonicForm).toEqual({ username: 'new-name', password: '' });
		// saved, the field follows the stored name again
		stored.username = 'renamed-elsewhere';
		await net.load();
		expect(net.subsonicForm.username).toBe('renamed-elsewhere');
	});

	it('shown again, the section reads the Remote API the Devices section switched, keeping what is typed', async () => {
		const state = { remote: false, tokenSet: false };
		servers(state);
		const { NetworkSettings } = await import('./networkSettings.svelte');
		const net = new NetworkSettings();
		await net.load();
		net.subsonicForm.password = 'typing';
		// "Andere Geräte dürfen sich verbinden" in the Devices section of the same panel
		Object.assign(state, { remote: true, tokenSet: true });
		expect(net.remoteApi?.enabled).toBe(false);
		await net.shown();
		expect([net.remoteApi?.enabled, net.remoteApi?.token_set, net.subsonicForm.password]).toEqual([true, true, 'typing']);
	});

	it('a switch flipped while the section reads again keeps its new state when that read answers last', async () => {
		const state = { remote: false, tokenSet: true };
		servers(state);
		const stored = { enabled: true };
		bridge.on('subsonic_server_get_config', () => config(stored));
		bridge.on('remote_api_set_enabled', (a) => {
			state.remote = a.enabled === true;
			return { enabled: state.remote, token: null, created_at: null };
		});
		bridge.on('subsonic_server_set_config', (a) => void (stored.enabled = (a.config as { enabled: boolean }).enabled));
		const { NetworkSettings } = await import('./networkSettings.svelte');
		const net = new NetworkSettings();
		await net.load();
		// shown again: its read of the Remote API (and then of the server) waits behind a busy store
		const slow = deferred<unknown>();
		bridge.on('remote_api_get_config', () => slow.promise);
		const showing = net.shown();
		await settle();
		bridge.on('remote_api_get_config', () => view(state.remote, state.tokenSet));
		await net.toggleRemoteApi();
		await net.toggleSubsonic();
		expect([net.remoteApi?.enabled, net.subsonic?.enabled]).toEqual([true, false]);
		slow.resolve(view(false, true));
		await showing;
		expect([net.remoteApi?.enabled, net.subsonic?.enabled]).toEqual([true, false]);
	});

	it('a Subsonic user name pasted with blanks around it is saved without them, the password as typed', async () => {
		servers({ remote: false, tokenSet: false });
		bridge.on('subsonic_server_set_config', () => null);
		const { NetworkSettings } = await import('./networkSettings.svelte');
		const net = new NetworkSettings();
		await net.load();
		net.subsonicForm.username = ' anna\t';
		net.subsonicForm.password = ' pass phrase ';
		await net.saveSubsonic();
		expect(bridge.callsOf('subsonic_server_set_config').map((a) => a.config)).toEqual([config({ username: 'anna', password: ' pass phrase ' })]);
	});

	it('a refused Subsonic write shows its error in the block and keeps the loaded state', async () => {
		servers({ remote: false, tokenSet: false });
		const refusal = 'Subsonic-Server: Passwort darf nicht leer sein. Für Zugriff ohne Anmeldung stattdessen den anonymen LAN-Modus aktivieren.';
		bridge.on('subsonic_server_set_config', () => {
			throw refusal;
		});
		const { NetworkSettings } = await import('./networkSettings.svelte');
		const net = new NetworkSettings();
		await net.load();
		await net.saveSubsonic();
		expect([net.subsonicError, net.busy, net.subsonic?.enabled]).toEqual([refusal, false, true]);
		expect(await toastTexts()).toEqual([]);
	});

	it.each([
		[0, { key: 'gerade eben' }],
		[-30_000, { key: 'gerade eben' }],
		[59_400, { key: 'gerade eben' }],
		[60_000, { key: 'vor {n} Min.', params: { n: 1 } }],
		[3_599_000, { key: 'vor {n} Min.', params: { n: 59 } }],
		[3_600_000, { key: 'vor {n} Std.', params: { n: 1 } }],
		[86_399_000, { key: 'vor {n} Std.', params: { n: 23 } }]
	])('an access %d ms ago reads %o', async (ago, text) => {
		const { lastAccessText } = await import('./networkSettings.svelte');
		const at = '2026-12-19T14:05:35.123+00:00';
		expect(lastAccessText(at, Date.parse(at) + ago, 'de')).toEqual(text);
	});

	it('an access a day or more ago shows date and time in the language', async () => {
		const { lastAccessText } = await import('./networkSettings.svelte');
		const at = '2026-12-19T14:05:00+00:00';
		const now = Date.parse(at) + 86_400_000;
		expect(lastAccessText(at, now, 'de').params?.text).toBe(new Date(at).toLocaleString('de-DE', { dateStyle: 'short', timeStyle: 'short' }));
		expect(lastAccessText(at, now, 'en').params?.text).toBe(new Date(at).toLocaleString('en-GB', { dateStyle: 'short', timeStyle: 'short' }));
	});
});
