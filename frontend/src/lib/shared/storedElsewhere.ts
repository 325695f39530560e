// An entry of the origin's local storage that another window of the program writes: the
// browser tells every other window of the origin, never the writer itself.

type Target = Pick<Window, 'addEventListener' | 'removeEventListener'>;

/** Calls `onChange` whenever another window stores `key`; returns the stop. */
export function followStoredKey(key: string, onChange: () => void, target: Target | null): () => void {
	if (!target || typeof target.addEventListener !== 'function') return () => {};
	const onStorage = (e: StorageEvent) => {
		if (e.key === key) onChange();
	};
	target.addEventListener('storage', onStorage);
	return () => target.removeEventListener('storage', onStorage);
}
