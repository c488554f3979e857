// Node 18 (Debian 12's) has Web Crypto only as a module, not as the global the
// page's code finds in the browser engine.
import { webcrypto } from 'node:crypto';

if (!('crypto' in globalThis)) {
  Object.defineProperty(globalThis, 'crypto', { value: webcrypto, configurable: true });
}
