// A setting stored whole (one key holding a whole map) and edited here a piece at a time.
// While the stored value could not be read (a locked store), the value shown stands in for
// it: written as it stands, it would replace everything the user kept there.

export interface WholeValue<T> {
	/** The stored value as it is to be shown, or null when it cannot be read. */
	read(): Promise<T | null>;
	write(value: T): Promise<void>;
	/** The value shown. */
	shown(): T;
	show(value: T): void;
}

export type Edit<T> = (value: T) => T;

/**
 * Edits of `value` that wait for its stored value. Until a read has succeeded, an edit is
 * shown at once and held; each edit reads again, and the first read that succeeds (an edit's
 * or a load's) lays every held edit over the stored value, shows it and writes it. Nothing is
 * written while the value stays unreadable. Once read, an edit is written as it is.
 */
export function holdEditsUntilRead<T>(value: WholeValue<T>) {
	let held: Edit<T>[] | null = [];
	let edits = 0;

	/** Lays the held edits over `stored`; answers whether there were any to write. */
	function settle(stored: T): boolean {
		const waiting = held ?? [];
		held = null;
		value.show(waiting.reduce((v, f) => f(v), stored));
		return waiting.length > 0;
	}

	return {
		/** Whether the stored value has been read (an edit now writes at once). */
		isRead: () => held === null,
		/**
		 * Reads the stored value and shows it; answers whether it could be read. An unreadable
		 * value keeps what is shown. A value read already is shown afresh, unless an edit came
		 * meanwhile, whose write is newer than this read.
		 */
		async load(): Promise<boolean> {
			const since = edits;
			const got = await value.read();
			if (got === null) return false;
			if (held) {
				if (settle(got)) await value.write(value.shown());
			} else if (edits === since) value.show(got);
			return true;
		},
		/**
		 * Shows the edit at once, then writes the value. With `overStored: false` the edit needs
		 * nothing of the stored value (it replaces all of it) and is written at once.
		 */
		async edit(change: Edit<T>, { overStored = true } = {}): Promise<void> {
			edits++;
			value.show(change(value.shown()));
			if (held && overStored) {
				held.push(change);
				const got = await value.read();
				if (got === null) return;
				// A read that came back first has laid this edit over the stored value already.
				if (held) settle(got);
			}
			held = null;
			await value.write(value.shown());
		}
	};
}
