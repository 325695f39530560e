// Requests of one kind of which only the newest answer counts. The back end carries each
// command out on a worker of its own and a long history makes some answers slow, so an
// answer to an earlier request may come after the one to a later: written last, it would
// stand over the newer state.

export interface Newest {
	/** Marks a new request; the function answers whether it is still the newest. */
	begin(): () => boolean;
	/** Makes every request begun so far stale (the view closed, its subject went). */
	drop(): void;
}

export function newestOnly(): Newest {
	let last = 0;
	return {
		begin() {
			const mine = ++last;
			return () => mine === last;
		},
		drop() {
			last++;
		}
	};
}

/**
 * Values a view reads as it opens, one after another, each of which the user may set
 * before its answer comes: the read, answering after the change, put the value from
 * before on screen. `begin()` marks every value asked and answers whether a value's answer
 * still counts; `set(key)` marks the user's change, after which the read from before no
 * longer does.
 */
export function openingReads<K extends string>() {
	const reads = new Map<K, Newest>();
	const of = (key: K) => {
		let r = reads.get(key);
		if (!r) reads.set(key, (r = newestOnly()));
		return r;
	};
	return {
		begin(keys: readonly K[]): (key: K) => boolean {
			const asked = new Map(keys.map((k) => [k, of(k).begin()]));
			return (key) => asked.get(key)?.() ?? false;
		},
		set(key: K): void {
			of(key).drop();
		}
	};
}
