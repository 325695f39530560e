// The touch long press: a finger held still for 450 ms. Used as an action,
// `use:longPress={(point) => …}`; the click and context menu the press leaves behind are
// swallowed, so the element's own click does not also run.
export const LONG_PRESS_MS = 450;
export const LONG_PRESS_SLOP_PX = 10;
export const SWALLOW_MS = 800;

export interface PressPoint {
	x: number;
	y: number;
}
export type LongPressHandler = (point: PressPoint) => void;

export function longPress(node: HTMLElement, handler: LongPressHandler) {
	let current = handler;
	let timer: ReturnType<typeof setTimeout> | null = null;
	let start: PressPoint | null = null;
	let startTop = 0;
	let swallowUntil = 0;
	/** Event types still to swallow after the last press. */
	const toSwallow = new Set<string>();

	const cancel = () => {
		if (timer) clearTimeout(timer);
		timer = null;
		start = null;
	};

	function down(e: PointerEvent): void {
		if (e.pointerType !== 'touch') return;
		cancel();
		start = { x: e.clientX, y: e.clientY };
		startTop = node.getBoundingClientRect().top;
		timer = setTimeout(() => {
			timer = null;
			const point = start;
			start = null;
			// The page scrolled under the finger: that was a scroll, not a press.
			if (!point || Math.abs(node.getBoundingClientRect().top - startTop) > LONG_PRESS_SLOP_PX) return;
			navigator.vibrate?.(15);
			swallowUntil = Date.now() + SWALLOW_MS;
			toSwallow.add('click');
			toSwallow.add('contextmenu');
			current(point);
		}, LONG_PRESS_MS);
	}

	function move(e: PointerEvent): void {
		if (!start) return;
		if (Math.hypot(e.clientX - start.x, e.clientY - start.y) > LONG_PRESS_SLOP_PX) cancel();
	}

	function swallow(e: Event): void {
		if (!toSwallow.has(e.type)) return;
		toSwallow.delete(e.type);
		if (Date.now() > swallowUntil) return;
		e.preventDefault();
		e.stopPropagation();
	}

	node.addEventListener('pointerdown', down);
	node.addEventListener('pointermove', move);
	node.addEventListener('pointerup', cancel);
	node.addEventListener('pointercancel', cancel);
	node.addEventListener('click', swallow, true);
	node.addEventListener('contextmenu', swallow, true);
	window.addEventListener('scroll', cancel, true);
	return {
		update(next: LongPressHandler) {
			current = next;
		},
		destroy() {
			cancel();
			node.removeEventListener('pointerdown', down);
			node.removeEventListener('pointermove', move);
			node.removeEventListener('pointerup', cancel);
			node.removeEventListener('pointercancel', cancel);
			node.removeEventListener('click', swallow, true);
			node.removeEventListener('contextmenu', swallow, true);
			window.removeEventListener('scroll', cancel, true);
		}
	};
}
