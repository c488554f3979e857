// Memory of a running program and the WebKit processes below it, read from
// /proc: proportional set size (PSS) per process, so shared pages are split
// between the processes that share them and the sum is the tree's real cost.
import { readFileSync, readdirSync, readlinkSync, realpathSync } from 'node:fs';

function read(path) {
  try {
    return readFileSync(path, 'utf8');
  } catch {
    return '';
  }
}

/** Every process as { pid, ppid, comm }. */
function processes() {
  const all = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const stat = read(`/proc/${name}/stat`);
    const close = stat.lastIndexOf(')');
    if (close < 0) continue;
    const comm = stat.slice(stat.indexOf('(') + 1, close);
    const ppid = Number(stat.slice(close + 2).split(' ')[1]);
    all.push({ pid: Number(name), ppid, comm });
  }
  return all;
}

function exeOf(pid) {
  try {
    return readlinkSync(`/proc/${pid}/exe`);
  } catch {
    return '';
  }
}

/**
 * The program `binary` started with XDG_DATA_HOME=`dataHome` and its
 * descendants (WebKit's web and network processes). Empty when it is not running.
 */
export function appTree(dataHome, binary) {
  const all = processes();
  const program = realpathSync(binary);
  const root = all.find((p) => exeOf(p.pid) === program && read(`/proc/${p.pid}/environ`).split('\0').includes(`XDG_DATA_HOME=${dataHome}`));
  if (!root) return [];
  const tree = [root];
  for (let i = 0; i < tree.length; i++) for (const child of all) if (child.ppid === tree[i].pid) tree.push(child);
  return tree;
}

/** PSS of one process in KB; 0 when it is gone. */
export function pssKb(pid) {
  const match = /^Pss:\s+(\d+) kB/m.exec(read(`/proc/${pid}/smaps_rollup`));
  return match ? Number(match[1]) : 0;
}

/** { web, main, network, total } PSS in MB of the program's tree. */
export function treeMemory(dataHome, binary) {
  const figures = { web: 0, main: 0, network: 0, total: 0 };
  const tree = appTree(dataHome, binary);
  for (const p of tree) {
    const mb = pssKb(p.pid) / 1024;
    figures.total += mb;
    if (p === tree[0]) figures.main += mb;
    // The kernel keeps 15 characters of a name: "WebKitWebProces", "WebKitNetworkPr".
    else if (/^WebKitWebProc/.test(p.comm)) figures.web += mb;
    else if (/^WebKitNetwork/.test(p.comm)) figures.network += mb;
  }
  return figures;
}
