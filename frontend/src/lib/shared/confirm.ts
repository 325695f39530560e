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
