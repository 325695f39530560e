// What a list that draws only the rows near its view keeps of its scroller: where the view
// stands, how tall it is and how tall a row is. Made in a component's set-up, so that the row
// height follows the scroller (its CSS variable) or the layout once it is in the page.
import { parseRowHeight, OVERSCAN } from '../playlist/playlistView';
import { rowWindow, type RowWindow } from './rowWindow';

export interface RowsShape {
	/** Below this many rows every row is drawn. */
	from?: number;
	/** Rows drawn beyond the view on either side. */
	overscan?: number;
	/** Where the first row stands in the scroller, as a heading above the rows moves it down. */
	offset?: () => number;
}

export class ScrolledRows {
	el: HTMLElement | undefined = $state();
	top = $state(0);
	view = $state(0);
	rowH = $state(parseRowHeight(null));
	readonly #from: number;
	readonly #overscan: number;
	readonly #offset: () => number;

	/** `rowHeight` is the CSS variable on the scroller that holds a row's height, or the height as the layout gives it. */
	constructor(rowHeight: string | (() => number), shape: RowsShape = {}) {
		this.#from = shape.from ?? 0;
		this.#overscan = shape.overscan ?? OVERSCAN;
		this.#offset = shape.offset ?? (() => 0);
		if (typeof rowHeight === 'function') this.rowH = rowHeight();
		$effect(() => {
			if (typeof rowHeight === 'function') this.rowH = rowHeight();
			else if (this.el) this.rowH = parseRowHeight(getComputedStyle(this.el).getPropertyValue(rowHeight));
		});
	}

	/** The rows to draw of `count`; before the scroller is measured, a window's height of them. */
	window(count: number): RowWindow {
		const view = this.view || (typeof window === 'undefined' ? 800 : window.innerHeight);
		return rowWindow(count, this.top - this.#offset(), view, this.rowH, this.#from, this.#overscan);
	}

	/** Back to the first row, as a new list begins. */
	rewind(): void {
		this.top = 0;
		if (this.el) this.el.scrollTop = 0;
	}

	/**
	 * The drawn row at `pos` (marked `data-pos`), scrolling it into the middle of the view first
	 * when it is not drawn; undefined when the list holds no such row.
	 */
	async reveal(pos: number, settle: () => Promise<void>): Promise<HTMLElement | undefined> {
		const row = () => this.el?.querySelector<HTMLElement>(`[role="row"][data-pos="${pos}"]`) ?? undefined;
		if (!row() && this.el) {
			this.el.scrollTop = Math.max(0, this.#offset() + pos * this.rowH - Math.max(0, this.el.clientHeight - this.rowH) / 2);
			this.top = this.el.scrollTop;
			await settle();
		}
		return row();
	}

	/** Focuses the row at `pos`, drawn first if need be, as a key that moves past the drawn rows asks. */
	async focus(pos: number, settle: () => Promise<void>): Promise<void> {
		const row = await this.reveal(pos, settle);
		row?.focus();
		row?.scrollIntoView({ block: 'nearest' });
	}
}
