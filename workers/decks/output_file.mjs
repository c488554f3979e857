// Writes an output file whole or not at all: the bytes go to a temporary
// file beside the target, which is renamed over it once complete.
import { rename, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';

export async function writeOutput(outputPath, bytes) {
  const temporary = path.join(path.dirname(outputPath), `.${path.basename(outputPath)}.${process.pid}.tmp`);
  try {
    await writeFile(temporary, bytes);
    await rename(temporary, outputPath);
  } catch (error) {
    await rm(temporary, { force: true });
    throw error;
  }
}
