// Switches that send track data to an outside service: switching on asks first, naming
// the service and the data; agreeing records when, then turns the switch on. Switching
// off asks nothing.
import { confirm } from '../shared/confirm';
import { invoke } from '../shared/ipc';
import { translate } from '../shared/i18n';
import { toast } from '../shared/toast';

export interface ConsentQuestion {
	title: string;
	/** German paragraphs, shown one empty line apart. */
	paragraphs: string[];
}

/** Writes the switch; answers the state it ends in (off when the user declines or the write fails). */
export async function setConsentSwitch(key: string, on: boolean, question: ConsentQuestion, now: () => Date = () => new Date()): Promise<boolean> {
	if (on) {
		const message = question.paragraphs.map((p) => translate(p)).join('\n\n');
		const agreed = await confirm(message, { title: question.title, confirmLabel: 'Einverstanden' });
		if (!agreed) return false;
		await invoke('save_setting', { key: `${key}_consent_at`, value: now().toISOString() }).catch(() => {});
	}
	try {
		await invoke('save_setting', { key, value: on ? 'true' : 'false' });
		return on;
	} catch (e) {
		toast.error(String(e instanceof Error ? e.message : e));
		// the stored value did not change: on stays off, off stays on
		return !on;
	}
}
