#ifndef itkMGHImageIOFactory_h
#define itkMGHImageIOFactory_h

#include "itkObjectFactoryBase.h"

namespace itk
{
/**
 *\class MGHImageIOFactory
 * \brief Creates MGHImageIO objects through ITK's object factory.
 */
class MGHImageIOFactory : public ObjectFactoryBase
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(MGHImageIOFactory);

  /** Standard class type aliases. */
  using Self = MGHImageIOFactory;
  using Superclass = ObjectFactoryBase;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  const char *
  GetITKSourceVersion() const override;

  const char *
  GetDescription() const override;

  /** Method for class instantiation. */
  itkFactorylessNewMacro(Self);

  /** Run-time type information (and related methods). */
  itkTypeMacro(MGHImageIOFactory, ObjectFactoryBase);

  /** Register one factory of this type. */
  static void
  RegisterOneFactory()
  {
    MGHImageIOFactory::Pointer factory = MGHImageIOFactory::New();
    ObjectFactoryBase::RegisterFactoryInternal(factory);
  }

protected:
  MGHImageIOFactory();
  ~MGHImageIOFactory() override = default;
};

/** Registers the factory the first time it is called; later calls add nothing. */
void
MGHImageIOFactoryRegister__Private();
} // end namespace itk

#endif
