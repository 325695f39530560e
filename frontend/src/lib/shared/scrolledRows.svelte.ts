// What a list that draws only the rows near its view keeps of its scroller: where the view
// stands, how tall it is and how tall a row is, as its own CSS variable gives it. Made in a
// component's set-up, so that the row height follows the scroller once it is in the page.
import { parseRowHeight, rowWindow } from '../playlist/playlistView';
import type { RowWindow } from './rowWindow';

export class ScrolledRows {
	el: HTMLElement | undefined = $state();
	top = $state(0);
	view = $state(0);
	rowH = $state(parseRowHeight(null));

	constructor(rowHeightVar: string) {
		$effect(() => {
			if (this.el) this.rowH = parseRowHeight(getComputedStyle(this.el).getPropertyValue(rowHeightVar));
		});
	}

	/** The rows to draw of `count`; before the scroller is measured, a window's height of them. */
	window(count: number): RowWindow {
		return rowWindow(count, this.top, this.view || (typeof window === 'undefined' ? 800 : window.innerHeight), this.rowH, 0);
	}

	/** Back to the first row, as a new list begins. */
	rewind(): void {
		this.top = 0;
		if (this.el) this.el.scrollTop = 0;
	}

	/**
	 * The drawn row at `pos` (marked `data-pos`), scrolling it into the drawn ones first when
	 * it is not drawn; undefined when the list holds no such row.
	 */
	async reveal(pos: number, settle: () => Promise<void>): Promise<HTMLElement | undefined> {
		const row = () => this.el?.querySelector<HTMLElement>(`[role="row"][data-pos="${pos}"]`) ?? undefined;
		if (!row() && this.el) {
			this.el.scrollTop = Math.max(0, pos * this.rowH - this.el.clientHeight / 2);
			this.top = this.el.scrollTop;
			await settle();
		}
		return row();
	}
}
