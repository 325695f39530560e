// Switches that send track data to an outside service: switching on asks first, naming
// the service and the data; agreeing records when, then turns the switch on. Switching
// off asks nothing.
import { confirm } from '../shared/confirm';
import { createTurns } from '../shared/inTurn';
import { translate } from '../shared/i18n';
import { toast } from '../shared/toast';
import { saveSetting } from './settingsStore';
import { unreached } from '../shared/ipc';

// A switch turned on and at once off again: the off must not be written before the on's
// consent and switch writes are, or the store keeps "true" while the box shows off and the
// look-ups go on. One change of a switch runs after the one before it ended.
const switchTurn = createTurns();

export interface ConsentQuestion {
	title: string;
	/** German paragraphs, shown one empty line apart. */
	paragraphs: string[];
}

/** Writes the switch; answers the state it ends in (off when the user declines or the write fails). */
export function setConsentSwitch(key: string, on: boolean, question: ConsentQuestion, now: () => Date = () => new Date()): Promise<boolean> {
	return switchTurn(key, () => writeConsentSwitch(key, on, question, now));
}

async function writeConsentSwitch(key: string, on: boolean, question: ConsentQuestion, now: () => Date): Promise<boolean> {
	if (on) {
		const message = question.paragraphs.map((p) => translate(p)).join('\n\n');
		const agreed = await confirm(message, { title: question.title, confirmLabel: 'Einverstanden' });
		if (!agreed) return false;
		await saveSetting(`${key}_consent_at`, now().toISOString()).catch(() => {});
	}
	try {
		await saveSetting(key, on ? 'true' : 'false');
		return on;
	} catch (e) {
		// One the program never received is written once it is back: shown as before, the
		// box would say off while the look-ups start.
		if (unreached(e)) return on;
		toast.error(String(e instanceof Error ? e.message : e));
		// the stored value did not change: on stays off, off stays on
		return !on;
	}
}
