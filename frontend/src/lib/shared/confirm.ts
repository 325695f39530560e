// Yes/no questions: a view awaits confirm(), the one ConfirmDialog of the window shows the
// request and answers it through resolveConfirm.
import { writable, get, type Readable } from 'svelte/store';

export interface ConfirmOptions {
	/** German; translated by the dialog ("Bestätigung" when not given). */
	title?: string;
	/** German; translated by the dialog ("OK" when not given). */
	confirmLabel?: string;
}

export interface ConfirmRequest extends ConfirmOptions {
	message: string;
	resolve: (answer: boolean) => void;
}

const request = writable<ConfirmRequest | null>(null);
/** The question shown, or none. */
export const confirmRequest: Readable<ConfirmRequest | null> = { subscribe: request.subscribe };

/**
 * Asks the question and resolves with the answer. The dialog shows one question at a
 * time: a question still open when a new one comes is answered "no", so its caller goes
 * on as after a cancel instead of waiting for ever.
 */
export function confirm(message: string, options: ConfirmOptions = {}): Promise<boolean> {
	return new Promise<boolean>((resolve) => {
		const older = get(request);
		request.set({ message, title: options.title, confirmLabel: options.confirmLabel, resolve });
		older?.resolve(false);
	});
}

/** Answers the open question (if any) and closes it. */
export function resolveConfirm(answer: boolean): void {
	const current = get(request);
	if (!current) return;
	request.set(null);
	current.resolve(answer);
}

/**
 * What a key pressed while a question is shown does: answer yes or no, `hold` (nothing, and
 * the key's own action is stopped) or null (the key goes on its way). `onButton`: the key went
 * to one of the question's buttons, which answers for itself. An Enter held down repeats: the
 * press that asked the question (Enter on a delete button) would answer it with its repeats
 * before the question could be read, on the window or on the focused confirm button.
 */
export function confirmKey(key: string, repeat: boolean, onButton: boolean): 'yes' | 'no' | 'hold' | null {
	if (key === 'Escape') return 'no';
	if (key !== 'Enter') return null;
	if (repeat) return 'hold';
	return onButton ? null : 'yes';
}
