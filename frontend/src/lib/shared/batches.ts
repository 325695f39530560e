// Calls that may run side by side, a bounded number at a time, with the answers kept in the
// order of the items.

/** `fn` over every item, `size` calls at a time; the answers in item order. */
export async function mapInBatches<T, R>(items: readonly T[], size: number, fn: (item: T, index: number) => Promise<R>): Promise<R[]> {
	const out: R[] = [];
	for (let i = 0; i < items.length; i += size) {
		const batch = items.slice(i, i + size);
		out.push(...(await Promise.all(batch.map((item, j) => fn(item, i + j)))));
	}
	return out;
}
