// The moved-files tool's state: the last search's answer, what is ticked, and the relink of
// the ticked matches. MovedTracksDialog draws it.
import { invoke } from '../shared/ipc';
import { grouped, translate } from '../shared/i18n';
import { toast } from '../shared/toast';
import { PAGE_START, PAGE_STEP } from '../shared/trackList';
import { initialSelection, notRelinkedText, relinkMoved, selectedPairs, type FoundMove, type MovedScan } from './movedFiles';

const errorText = (e: unknown) => String(e instanceof Error ? e.message : e);

export class MovedTracksState {
	result: MovedScan | null = $state(null);
	busy = $state(false);
	/** The back end's text of the last failure, translated where it is shown. */
	error: string | null = $state(null);
	selected: Set<string> = $state(new Set());
	/** How many found entries are drawn: a library converted as a whole moves thousands, read as the list is scrolled. */
	shown = $state(PAGE_START);

	get shownFound(): FoundMove[] {
		return (this.result?.found ?? []).slice(0, this.shown);
	}

	/** Whether found entries are still to be drawn. */
	get more(): boolean {
		return this.shown < (this.result?.found.length ?? 0);
	}

	grow(): void {
		this.shown += PAGE_STEP;
	}

	async search(): Promise<void> {
		this.busy = true;
		this.error = null;
		try {
			const scan = await invoke<MovedScan>('find_moved_tracks');
			this.result = { found: scan?.found ?? [], missing: scan?.missing ?? [] };
			this.selected = initialSelection(this.result);
			this.shown = PAGE_START;
		} catch (e) {
			this.error = errorText(e);
		} finally {
			this.busy = false;
		}
	}

	toggle(path: string): void {
		const next = new Set(this.selected);
		if (next.has(path)) next.delete(path);
		else next.add(path);
		this.selected = next;
	}

	/** Relinks the ticked matches, then searches again for what is left. */
	async apply(): Promise<void> {
		const result = this.result;
		if (!result) return;
		this.busy = true;
		this.error = null;
		try {
			const pairs = selectedPairs(result, this.selected);
			const n = await relinkMoved(pairs);
			// The back end logs a pair it could not move and counts only the others: those
			// kept their history under the old path, and "0 relinked" read as a success.
			const failed = Math.max(0, pairs.length - n);
			// What was sent is relinked and the playlist follows it: it leaves the list now, so
			// that a search failing next cannot leave it ticked to be sent again. One the back
			// end could not move is found again by that search.
			const sent = new Set(pairs.map((p) => p.old_path));
			this.result = { found: result.found.filter((m) => !sent.has(m.old_path)), missing: result.missing };
			this.selected = new Set([...this.selected].filter((path) => !sent.has(path)));
			if (n > 0) toast.success(translate('{n} Titel neu verknüpft — Bewertungen und Wiedergaben übernommen.', { n: grouped(n) }));
			if (failed > 0) toast.error(notRelinkedText(failed));
			this.busy = false;
			await this.search();
		} catch (e) {
			this.error = errorText(e);
		} finally {
			this.busy = false;
		}
	}
}
