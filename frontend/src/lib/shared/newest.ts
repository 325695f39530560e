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
