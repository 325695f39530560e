// A click on a dialog's backdrop closes the dialog, but only a click that was pressed on the
// backdrop too. A press inside the card released over the backdrop (text in a field selected
// by a drag that ran past the card's edge) reaches the backdrop as a click of the two's common
// ancestor, and closed the dialog with what had been typed into it.

/** The parts of a pointer or click event the rule reads. */
export interface BackdropEvent {
	target: EventTarget | null;
	currentTarget: EventTarget | null;
}

/** Follows the presses of one backdrop; `click` tells whether the click closes. */
export function backdropPresses() {
	let pressedHere = false;
	return {
		down(e: BackdropEvent): void {
			pressedHere = e.target === e.currentTarget;
		},
		click(e: BackdropEvent): boolean {
			const closes = pressedHere && e.target === e.currentTarget;
			pressedHere = false;
			return closes;
		}
	};
}

/** As an action on the backdrop element: `use:backdropClose={close}`. */
export function backdropClose(node: HTMLElement, close: () => void) {
	let current = close;
	const presses = backdropPresses();
	const down = (e: PointerEvent) => presses.down(e);
	const click = (e: MouseEvent) => {
		if (presses.click(e)) current();
	};
	node.addEventListener('pointerdown', down);
	node.addEventListener('click', click);
	return {
		update(next: () => void) {
			current = next;
		},
		destroy() {
			node.removeEventListener('pointerdown', down);
			node.removeEventListener('click', click);
		}
	};
}
