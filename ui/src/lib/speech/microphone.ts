// The microphone as dictation uses it: mono samples in pieces of about a tenth
// of a second, handed to a callback with the rate they were recorded at.

export interface Capture {
  stream: MediaStream;
  context: AudioContext;
  processor: ScriptProcessorNode;
}

/** Opens the default microphone; rejects when there is none or access is refused. */
export async function openMicrophone(onPiece: (samples: Float32Array, rate: number) => void): Promise<Capture> {
  if (typeof navigator === 'undefined' || !navigator.mediaDevices?.getUserMedia) throw new Error('no media devices');
  const stream = await navigator.mediaDevices.getUserMedia({ audio: { channelCount: 1 } });
  const context = new AudioContext();
  const source = context.createMediaStreamSource(stream);
  const processor = context.createScriptProcessor(4096, 1, 1);
  processor.onaudioprocess = (event) => onPiece(new Float32Array(event.inputBuffer.getChannelData(0)), context.sampleRate);
  source.connect(processor);
  processor.connect(context.destination);
  return { stream, context, processor };
}

export function closeMicrophone(capture: Capture | null): void {
  if (!capture) return;
  capture.processor.onaudioprocess = null;
  capture.processor.disconnect();
  capture.stream.getTracks().forEach((track) => track.stop());
  void capture.context.close();
}
