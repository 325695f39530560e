// The language-model provider every AI function uses. The Anthropic key is a secret: it
// goes to the back end once, on commit and trimmed (a pasted line break would otherwise
// break it), and only whether one is stored ever comes back. AiSection draws it; texts
// here are German or the back end's, translated where they are shown.
import { errorText, invoke } from '../shared/ipc';
import { saveShownSetting } from '$lib/settings/settingsStore';
import { openingReads } from '$lib/shared/newest';

export type AiProvider = 'anthropic' | 'ollama';

export const AI_DEFAULTS = {
	provider: 'anthropic' as AiProvider,
	anthropicModel: 'claude-sonnet-5',
	ollamaUrl: 'http://127.0.0.1:11434',
	ollamaModel: 'qwen2.5'
};

const orDefault = (v: string | null | undefined, d: string) => (v == null || v.trim() === '' ? d : v);

export class AiSettings {
	provider: AiProvider = $state(AI_DEFAULTS.provider);
	hasAnthropicKey = $state(false);
	keyInput = $state('');
	keyError = $state('');
	anthropicModel = $state(AI_DEFAULTS.anthropicModel);
	ollamaUrl = $state(AI_DEFAULTS.ollamaUrl);
	ollamaModel = $state(AI_DEFAULTS.ollamaModel);
	testMessage = $state('');
	private testToken = 0;
	private readonly opening = openingReads<'provider' | 'key' | 'anthropicModel' | 'ollamaUrl' | 'ollamaModel'>();
	/**
	 * The writes not answered yet. The back end runs calls side by side, and the test reads
	 * the settings when it runs: one asked right after a change (leaving the field by
	 * clicking "Verbindung testen") would otherwise try the address, model or key before it.
	 */
	private writes: Promise<unknown> = Promise.resolve();

	private written<T>(write: Promise<T>): Promise<T> {
		this.writes = Promise.all([this.writes, write.catch(() => {})]);
		return write;
	}

	/**
	 * The stored values, one after another. A field the user sets (or a key committed or
	 * removed) while its read is still out keeps what the user gave: on a busy store the
	 * read came back after the change and put the value from before on screen.
	 */
	async load(): Promise<void> {
		const read = (key: string) => invoke<string | null>('get_setting', { key });
		const counts = this.opening.begin(['provider', 'key', 'anthropicModel', 'ollamaUrl', 'ollamaModel']);
		try {
			const provider = await read('ai.provider');
			if (counts('provider')) this.provider = provider === 'ollama' ? 'ollama' : 'anthropic';
			const hasKey = await invoke<boolean>('ai_has_anthropic_key');
			if (counts('key')) this.hasAnthropicKey = hasKey === true;
			const anthropicModel = await read('ai.anthropic_model');
			if (counts('anthropicModel')) this.anthropicModel = orDefault(anthropicModel, AI_DEFAULTS.anthropicModel);
			const ollamaUrl = await read('ai.ollama_url');
			if (counts('ollamaUrl')) this.ollamaUrl = orDefault(ollamaUrl, AI_DEFAULTS.ollamaUrl);
			const ollamaModel = await read('ai.ollama_model');
			if (counts('ollamaModel')) this.ollamaModel = orDefault(ollamaModel, AI_DEFAULTS.ollamaModel);
		} catch (e) {
			console.error('Failed to load AI settings:', e);
		}
	}

	/** A write the program refuses puts the field back, by `show`, to the text stored. */
	private save(key: string, value: string, show: (stored: string | null) => void, before: string): Promise<unknown> {
		this.forgetTest();
		return this.written(saveShownSetting(key, value, show, before));
	}

	/**
	 * A test's answer speaks of the provider, address, model and key it ran with: once one of
	 * them changes, neither a shown answer nor one still on its way stands for what is set.
	 */
	private forgetTest(): void {
		this.testToken++;
		this.testMessage = '';
	}

	setProvider(p: AiProvider): Promise<unknown> {
		this.opening.set('provider');
		const before = this.provider;
		this.provider = p;
		return this.save('ai.provider', p, (stored) => (this.provider = stored === 'ollama' ? 'ollama' : 'anthropic'), before);
	}
	// A name or address pasted with blanks around it would go out with them and miss the
	// server or model; a cleared field stands for the default, as at the next load.
	setAnthropicModel(v: string): Promise<unknown> {
		this.opening.set('anthropicModel');
		const before = this.anthropicModel;
		this.anthropicModel = orDefault(v.trim(), AI_DEFAULTS.anthropicModel);
		return this.save('ai.anthropic_model', v.trim(), (stored) => (this.anthropicModel = orDefault(stored, AI_DEFAULTS.anthropicModel)), before);
	}
	setOllamaUrl(v: string): Promise<unknown> {
		this.opening.set('ollamaUrl');
		const before = this.ollamaUrl;
		this.ollamaUrl = orDefault(v.trim(), AI_DEFAULTS.ollamaUrl);
		return this.save('ai.ollama_url', v.trim(), (stored) => (this.ollamaUrl = orDefault(stored, AI_DEFAULTS.ollamaUrl)), before);
	}
	setOllamaModel(v: string): Promise<unknown> {
		this.opening.set('ollamaModel');
		const before = this.ollamaModel;
		this.ollamaModel = orDefault(v.trim(), AI_DEFAULTS.ollamaModel);
		return this.save('ai.ollama_model', v.trim(), (stored) => (this.ollamaModel = orDefault(stored, AI_DEFAULTS.ollamaModel)), before);
	}

	/** The typed key, committed: sent trimmed; the input is emptied either way, so no copy stays. */
	async commitKey(): Promise<void> {
		const key = this.keyInput.trim();
		if (key === '') return;
		this.keyInput = '';
		this.keyError = '';
		this.forgetTest();
		this.opening.set('key');
		try {
			await this.written(invoke('ai_set_anthropic_key', { apiKey: key }));
			this.hasAnthropicKey = true;
		} catch (e) {
			this.keyError = errorText(e);
		}
	}

	async clearKey(): Promise<void> {
		this.keyError = '';
		this.forgetTest();
		this.opening.set('key');
		try {
			await this.written(invoke('ai_clear_anthropic_key'));
			this.hasAnthropicKey = false;
		} catch (e) {
			this.keyError = errorText(e);
			// A failed removal may still have taken the settings' plain copy (the credential
			// store unreachable): the row shows what is stored now.
			this.hasAnthropicKey = await invoke<boolean>('ai_has_anthropic_key').then(
				(has) => has === true,
				() => this.hasAnthropicKey
			);
		}
	}

	/** Only the latest test's answer is shown. */
	async test(): Promise<void> {
		const mine = ++this.testToken;
		this.testMessage = '… teste';
		await this.writes;
		// changed again meanwhile: this test no longer stands for what is set
		if (mine !== this.testToken) return;
		let text: string;
		try {
			text = String((await invoke<string>('ai_test_connection')) ?? '');
		} catch (e) {
			text = errorText(e);
		}
		if (mine === this.testToken) this.testMessage = text;
	}
}
